import './styles/main.css';
import { startPage } from './page.js';
import { registerPictures, preloadMascots } from './helpers.js';
import { bundledPictures } from './pictures.js';
import { render, title, agentErrorText } from './views/placeholder.js';

registerPictures(bundledPictures);
preloadMascots();
startPage({ render, title, agentErrorText });
