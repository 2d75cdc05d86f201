import './styles/main.css';
import { startPage } from './page.js';
import { review } from './render.js';
import { registerPictures, preloadMascots } from './helpers.js';
import { bundledPictures } from './pictures.js';
import { render as placeholder, title, agentErrorText } from './views/placeholder.js';
import { popover } from './views/popover.js';
import { onboarding } from './views/onboarding.js';
import { setupReviewPage } from './views/setup-review.js';

/** @param {import('./types').Surface} surface */
function render(surface) {
    if (surface === 'main') return popover();
    if (surface === 'welcome') return onboarding();
    return placeholder(surface);
}

registerPictures(bundledPictures);
preloadMascots();
review.render = setupReviewPage;
startPage({ render, title, agentErrorText });
