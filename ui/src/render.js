// The render cycle: morph the surface's view into the root, measure it, restore focus and scroll,
// then set the title and ask the shell to fit the window.

import { invoke, setTitle } from './native.js';
import { morphHtml } from './morph.js';
import { store, page, hooks, settingsUi, setupReview, platform } from './store.js';
import { setupReviewValid, closeSetupReview } from './review.js';

/** @typedef {import('./types').App} App */

/** @type {App} */
let app = { render: () => '', title: () => 'Талво VPN', agentErrorText: () => '' };

/** The setup review page; its screen replaces `render` when it lands. */
export const review = {
    render: () => '',
};

const cycle = {
    /** @type {string | null} */
    viewKey: null,
    minHeight: 0,
    /** @type {string | null} */
    title: null,
    reviewShown: false,
    driverScheduled: false,
};

/** @param {App} value */
export function setApp(value) {
    app = value;
}

export function currentApp() {
    return app;
}

/** A change of the window's width lets the window fit afresh. */
export function resetMinHeight() {
    cycle.minHeight = 0;
}

const fit = { wantedHeight: 0, wantedKey: '', fittedHeight: 0, fittedKey: /** @type {string | null} */ (null), inFlight: false };

/**
 * Coalesces window fits: one call in flight, the newest pair always sent last.
 * @param {number} height
 * @param {string} key
 */
export function requestFit(height, key) {
    fit.wantedHeight = height;
    fit.wantedKey = key;
    if (fit.inFlight) return;
    fit.inFlight = true;
    void (async () => {
        try {
            while (fit.fittedHeight !== fit.wantedHeight || fit.fittedKey !== fit.wantedKey) {
                const height = fit.wantedHeight;
                const key = fit.wantedKey;
                try {
                    await invoke('fit_window', { height });
                    fit.fittedHeight = height;
                    fit.fittedKey = key;
                } catch {
                    // Forgetting the height makes the next render send again.
                    fit.fittedHeight = 0;
                    break;
                }
            }
        } finally {
            fit.inFlight = false;
        }
    })();
}

/** @returns {string} */
export function viewKey() {
    const { phase, remoteUpdateRequired, error } = store.state;
    if (cycle.reviewShown) return 'review';
    if (page.surface === 'settings') return settingsUi.tab;
    if (page.surface === 'welcome') {
        return phase === 'connected' && remoteUpdateRequired !== true ? 'complete' : 'welcome';
    }
    if (remoteUpdateRequired === true) return 'required-update';
    if (phase === 'updating' || phase === 'restarting') return 'updating';
    if (phase === 'disconnected' && typeof error === 'string' && error) return 'error';
    if (['disconnected', 'connecting', 'connected', 'disconnecting'].includes(phase)) return 'session';
    return phase;
}

/**
 * @param {Element} root
 * @param {string} selector
 */
function scrollOf(root, selector) {
    const element = root.querySelector(selector);
    return element ? element.scrollTop : null;
}

/**
 * @param {Element} element
 * @returns {[number, number, string] | null}
 */
function selectionOf(element) {
    if (element.tagName !== 'INPUT' && element.tagName !== 'TEXTAREA') return null;
    try {
        const field = /** @type {HTMLInputElement} */ (element);
        if (field.selectionStart === null || field.selectionEnd === null) return null;
        return [field.selectionStart, field.selectionEnd, field.selectionDirection ?? 'none'];
    } catch {
        return null;
    }
}

/**
 * @param {string} name
 * @param {string} value
 */
export function byAttribute(name, value) {
    return `[${name}="${value.replace(/["\\]/g, '\\$&')}"]`;
}

/**
 * @param {Element | null} element
 * @param {FocusOptions} [options]
 */
function focus(element, options) {
    if (element && 'focus' in element) /** @type {HTMLElement} */ (element).focus(options);
}

export function renderPage() {
    const doc = globalThis.document;
    const root = doc.getElementById('app');
    if (!root) return;
    const state = store.state;

    if (page.surface === 'welcome' && page.native && !cycle.driverScheduled) {
        cycle.driverScheduled = true;
        queueMicrotask(() => {
            cycle.driverScheduled = false;
            hooks.onboardingStep();
        });
    }

    const scrolls = [scrollOf(root, '.routing-form'), scrollOf(root, '.domain-list')];
    const active = doc.activeElement;
    const focusKey = active?.getAttribute('data-focus') ?? null;
    const actionWord = active?.getAttribute('data-action') ?? null;
    const selection = active ? selectionOf(active) : null;

    const html = doc.documentElement;
    html.lang = typeof state.language === 'string' ? state.language : 'en';
    html.setAttribute('data-platform', platform());
    const complete = page.surface === 'welcome' && state.phase === 'connected' && state.remoteUpdateRequired !== true;
    html.setAttribute('data-completion', complete ? 'true' : 'false');

    if (setupReview.open && !setupReviewValid()) closeSetupReview();
    const reviewShown = setupReview.open;
    const reviewOpened = reviewShown && !cycle.reviewShown;
    const reviewClosed = !reviewShown && cycle.reviewShown;
    cycle.reviewShown = reviewShown;

    morphHtml(root, reviewShown ? review.render() : app.render(page.surface));

    const key = viewKey();
    if (key !== cycle.viewKey) {
        cycle.viewKey = key;
        cycle.minHeight = 0;
    }

    const rootElement = /** @type {HTMLElement} */ (root);
    html.setAttribute('data-measuring', '');
    rootElement.style.minHeight = '';
    const rendered = Math.ceil(root.getBoundingClientRect().height);
    if (page.surface !== 'main' && page.fontsReady && state.phase !== 'loading') {
        cycle.minHeight = Math.max(cycle.minHeight, rendered);
    }
    if (cycle.minHeight > 0) rootElement.style.minHeight = `${cycle.minHeight}px`;
    const reviewPage = reviewShown ? root.querySelector('.setup-review') : null;
    // Measured again under the remembered minimum, so the window keeps the tallest height of this view.
    const measured = Math.ceil(reviewPage ? reviewPage.scrollHeight : root.getBoundingClientRect().height);
    html.removeAttribute('data-measuring');

    const [routingScroll, listScroll] = scrolls;
    const routing = root.querySelector('.routing-form');
    if (routing && routingScroll !== null) routing.scrollTop = routingScroll;
    const list = root.querySelector('.domain-list');
    if (list && listScroll !== null) list.scrollTop = listScroll;

    if (reviewOpened) {
        focus(root.querySelector('#setup-title'));
    } else if (reviewClosed) {
        focus(root.querySelector('[data-action="setup"], [data-action="update"]'));
    } else if (reviewShown && actionWord) {
        focus(root.querySelector(byAttribute('data-action', actionWord)));
    } else if (page.surface === 'settings' && settingsUi.confirmation !== null) {
        focus(root.querySelector('[data-action="cancel-confirm"]'));
    } else if (page.surface === 'welcome' && active && active !== doc.body && !active.isConnected) {
        focus(root.querySelector('#welcome-title'), { preventScroll: true });
    } else if (focusKey) {
        const target = root.querySelector(byAttribute('data-focus', focusKey));
        if (target && target !== doc.activeElement) focus(target);
        if (target && selection) {
            try {
                /** @type {HTMLInputElement} */ (target).setSelectionRange(selection[0], selection[1],
                    /** @type {'forward' | 'backward' | 'none'} */ (selection[2]));
            } catch {
                // Fields without a caret (checkboxes and the like) have no selection to restore.
            }
        }
    }

    if (!page.native || !page.fontsReady || state.phase === 'loading') return;
    const title = app.title(page.surface);
    if (title !== cycle.title) {
        cycle.title = title;
        setTitle(title).catch(() => {});
    }
    requestFit(measured, key);
}
