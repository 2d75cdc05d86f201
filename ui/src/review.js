// The gate before "setup": a click only opens a review page, and the review lapses as soon as the
// state it was opened for changes, so nothing is sent for a screen the user no longer sees.

import { store, setupReview, pageBusy, platform, sendOperation } from './store.js';

/** What the review page was written for; the set-up state word itself is part of it. */
export function reviewFingerprint() {
    const s = store.state;
    return JSON.stringify([s.phase, s.username, s.access, s.helperInstalled, s.updateRequired, s.setupState, platform()]);
}

export function openSetupReview() {
    if (pageBusy()) return;
    setupReview.open = true;
    setupReview.context = reviewFingerprint();
    store.render();
}

export function closeSetupReview() {
    setupReview.open = false;
    setupReview.context = '';
}

/** Whether an open review still stands; a busy page or a changed state drops it. */
export function setupReviewValid() {
    return setupReview.open && !pageBusy() && setupReview.context === reviewFingerprint();
}

/** Continue: sends "setup" only for a review that still stands; a lapsed one just re-renders. */
export function confirmSetupReview() {
    const valid = setupReviewValid();
    closeSetupReview();
    if (valid) void sendOperation('setup');
    else store.render();
}
