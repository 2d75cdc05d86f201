// The page's entry: the shared core, then only the views of the window it runs in.
import './styles/main.css';
import { beginPage, startPage } from './page.js';
import { registerPictures } from './helpers.js';
import { bundledPictures } from './pictures.js';

/** @param {import('./types').Surface} surface */
function loadViews(surface) {
    if (surface === 'settings') return import('./surfaces/settings.js');
    if (surface === 'welcome') return import('./surfaces/welcome.js');
    return import('./surfaces/main.js');
}

registerPictures(bundledPictures);
// A view that fails to load surfaces as an unhandled rejection, which the health reports send.
void loadViews(beginPage()).then(({ app }) => startPage(app));
