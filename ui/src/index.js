import './styles/main.css';
import { startPage } from './page.js';
import { registerPictures, preloadMascots } from './helpers.js';
import { bundledPictures } from './pictures.js';
import { render, title } from './views/placeholder.js';
import { settingsView, settingsTitle } from './views/settings.js';
import { agentErrorText } from './views/settings-support.js';

registerPictures(bundledPictures);
preloadMascots();
startPage({
    render: (surface) => (surface === 'settings' ? settingsView() : render(surface)),
    title: (surface) => (surface === 'settings' ? settingsTitle() : title(surface)),
    agentErrorText,
});
