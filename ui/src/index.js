import './styles/main.css';
import { startPage } from './page.js';
import { render, title, agentErrorText } from './views/placeholder.js';

startPage({ render, title, agentErrorText });
