// The onboarding window's side of the page: it steps the driver after each render, keeps its one
// retry timer, polls the host while the administrator prompt is pending and re-checks access for
// ten minutes after the user went to pay.

import { invoke, listen } from './native.js';
import { store, page, hooks, acceptState, sendOperation } from './store.js';
import { OnboardingDriver } from './onboarding-driver.js';

const POLL_START_MS = 250;
const POLL_MAX_MS = 2000;
const BILLING_WINDOW_MS = 600_000;
const BILLING_EVERY_MS = 15_000;

export const driver = new OnboardingDriver();

/** Timers come from the page's window, so tests can run them on mocked clocks. */
let win = /** @type {Window} */ (globalThis.window);

const timers = {
    /** @type {ReturnType<typeof setTimeout> | null} */
    retry: null,
    /** @type {ReturnType<typeof setTimeout> | null} */
    poll: null,
    pollDelay: POLL_START_MS,
    /** A poll whose answer has not come yet counts as waiting, so a render never starts a second chain. */
    pollInFlight: false,
    billingDeadline: 0,
};

function pollActive() {
    return page.native && page.surface === 'welcome' && driver.watchingApproval &&
        store.state.setupState === 'approvalRequired';
}

/** @param {boolean} [now] poll at once, as on a window focus */
export function updateApprovalPoll(now = false) {
    if (!pollActive()) {
        if (timers.poll !== null) win.clearTimeout(timers.poll);
        timers.poll = null;
        timers.pollDelay = POLL_START_MS;
        return;
    }
    if (now && timers.poll !== null) {
        win.clearTimeout(timers.poll);
        timers.poll = null;
    }
    if (timers.poll === null && !timers.pollInFlight) {
        timers.poll = win.setTimeout(poll, now ? 0 : timers.pollDelay);
    }
}

async function poll() {
    timers.poll = null;
    if (!pollActive()) return;
    timers.pollInFlight = true;
    try {
        acceptState(await invoke('host_request', { action: { operation: 'status' } }));
    } catch {
        // The next poll asks again.
    } finally {
        timers.pollInFlight = false;
    }
    if (pollActive() && timers.poll === null) {
        timers.pollDelay = Math.min(timers.pollDelay * 2, POLL_MAX_MS);
        timers.poll = win.setTimeout(poll, timers.pollDelay);
    }
}

/** One driver step: send what it asks for, keep its retry timer, then follow the approval poll. */
export function stepOnboarding() {
    const operation = driver.next(store.state, store.pending, Date.now());
    if (operation !== null) void sendOperation(operation);
    const delay = driver.retryDelayMs(Date.now());
    if (delay === null) {
        if (timers.retry !== null) win.clearTimeout(timers.retry);
        timers.retry = null;
    } else if (timers.retry === null) {
        timers.retry = win.setTimeout(() => {
            timers.retry = null;
            store.render();
        }, delay);
    }
    updateApprovalPoll();
}

function admitCheck() {
    const s = store.state;
    if (win.document.visibilityState !== 'visible') return;
    if (s.phase !== 'access' || !s.username || store.pending > 0 || s.busy === true) return;
    void sendOperation('admit');
}

function stopFlow() {
    driver.cancel();
    timers.billingDeadline = 0;
}

function currentUser() {
    const { username } = store.state;
    return typeof username === 'string' && username !== '' ? username : null;
}

/** @param {string} action */
function onboardingAction(action) {
    const s = store.state;
    switch (action) {
        case 'onboarding-setup':
            if ((s.phase !== 'setup' && s.phase !== 'update') || s.remoteUpdateRequired === true || s.busy === true) return;
            driver.begin(currentUser(), true);
            void sendOperation('setup');
            return;
        case 'onboarding-check-access':
            driver.begin(currentUser());
            void sendOperation('admit');
            return;
        case 'onboarding-switch-account':
            stopFlow();
            store.promo = '';
            void sendOperation('switchAccount');
            return;
        case 'onboarding-later':
            stopFlow();
            void invoke('dismiss_onboarding');
            return;
        case 'onboarding-controls':
            if (s.phase !== 'connected' || s.remoteUpdateRequired === true) return;
            stopFlow();
            void invoke('open_surface', { label: 'main' });
    }
}

/**
 * Plugs the driver into the core's hooks; on the onboarding window in the shell also the dismissal
 * event, the focus handler and the billing re-check timer.
 * @param {Window} target
 */
export function installOnboarding(target) {
    win = target;
    Object.assign(hooks, {
        onboardingStep: stepOnboarding,
        cancelOnboarding: () => driver.cancel(),
        beginOnboarding: () => driver.begin(currentUser()),
        onboardingAction,
        billingRecheck: () => {
            timers.billingDeadline = Date.now() + BILLING_WINDOW_MS;
            driver.begin(currentUser());
        },
        onboardingDismissed: stopFlow,
    });
    if (page.surface !== 'welcome' || !page.native) return;
    listen('onboarding-dismissed', () => hooks.onboardingDismissed());
    win.addEventListener('focus', () => {
        updateApprovalPoll(true);
        admitCheck();
    });
    win.setInterval(() => {
        if (Date.now() < timers.billingDeadline) admitCheck();
    }, BILLING_EVERY_MS);
}
