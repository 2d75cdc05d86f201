// The popover's views, loaded only by the popover window.
import { review } from '../render.js';
import { popover } from '../views/popover.js';
import { setupReviewPage } from '../views/setup-review.js';

review.render = setupReviewPage;

/** @type {import('../types').App} */
export const app = { render: () => popover(), title: () => 'Талво VPN', agentErrorText: () => '' };
