import './styles/main.css';
import { startPage } from './page.js';
import { review } from './render.js';
import { registerPictures, preloadMascots } from './helpers.js';
import { bundledPictures } from './pictures.js';
import { popover } from './views/popover.js';
import { onboarding } from './views/onboarding.js';
import { setupReviewPage } from './views/setup-review.js';
import { settingsView, settingsTitle } from './views/settings.js';
import { agentErrorText } from './views/settings-support.js';

/** @param {import('./types').Surface} surface */
function render(surface) {
    if (surface === 'main') return popover();
    if (surface === 'welcome') return onboarding();
    return settingsView();
}

/** @param {import('./types').Surface} surface */
function title(surface) {
    return surface === 'settings' ? settingsTitle() : 'Талво VPN';
}

registerPictures(bundledPictures);
preloadMascots();
review.render = setupReviewPage;
startPage({ render, title, agentErrorText });
