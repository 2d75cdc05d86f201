// Start-up of a surface: health reports, document hooks, the render entry, listeners, the first
// state and the cross-window signals.

import { isNative, listen, windowLabel } from './native.js';
import {
    store, page, settingsUi, popoverUi, requestStatus, acceptState, sendOperation, isSettingsTab,
    selectTab, storageGet, previewOperations, rulesLocked,
} from './store.js';
import { renderPage, setApp, resetMinHeight } from './render.js';
import { installInput } from './input.js';
import { startHealthReports } from './health.js';
import { startPageAnalytics } from './analytics-gate.js';
import { pickUpSupportRequest, takeSupportRequest } from './support.js';
import { requestAgentStatus } from './actions.js';
import { formatDuration, formatTotal } from './format.js';
import { validateRules } from './domain.js';

/** @typedef {import('./types').VpnState} VpnState */
/** @typedef {import('./types').Surface} Surface */

const TRAFFIC_KEYS = new Set(['revision', 'receivedBytes', 'sentBytes']);

/** @param {VpnState} state */
function withoutTraffic(state) {
    return JSON.stringify(state, function (key, value) {
        return this === state && TRAFFIC_KEYS.has(key) ? undefined : value;
    });
}

/** The texts of the three traffic facts; views render them too, so a render never blanks them. */
export function trafficFacts() {
    const { phase, connectedSince, statisticsAvailable, receivedBytes, sentBytes, language } = store.state;
    const connected = phase === 'connected';
    const counted = connected && statisticsAvailable === true;
    return {
        'session-time': connected && typeof connectedSince === 'number' ? formatDuration(connectedSince) : '—',
        'received-total': counted ? formatTotal(receivedBytes ?? 0, language) : '—',
        'sent-total': counted ? formatTotal(sentBytes ?? 0, language) : '—',
    };
}

/** Fills the three traffic facts in place; rendering would be far dearer every two seconds. */
export function updateTrafficFacts() {
    const doc = globalThis.document;
    for (const [id, text] of Object.entries(trafficFacts())) {
        const element = doc.getElementById(id);
        if (element && element.textContent !== text) element.textContent = text;
    }
}

/**
 * The popover's one-second facts, only while its window is seen: a hidden popover would wake the
 * page every second for nothing. Shown again, it catches up at once.
 * @param {Window} win
 */
function startTicker(win) {
    const doc = win.document;
    /** @type {ReturnType<typeof setInterval> | null} */
    let timer = null;
    const tick = () => {
        if (store.state.phase === 'connected') updateTrafficFacts();
    };
    const follow = () => {
        const visible = doc.visibilityState !== 'hidden';
        if (visible && timer === null) {
            tick();
            timer = win.setInterval(tick, 1000);
        } else if (!visible && timer !== null) {
            win.clearInterval(timer);
            timer = null;
        }
    };
    doc.addEventListener('visibilitychange', follow);
    follow();
}

let lastAccess = /** @type {unknown} */ (undefined);

/**
 * Runs after every accepted state.
 * @param {VpnState} next
 * @param {VpnState} previous
 */
export function receiveState(next, previous) {
    if (next.access === 'active' && lastAccess != null && lastAccess !== 'active') {
        popoverUi.promoOpen = false;
        settingsUi.promoOpen = false;
        store.promo = '';
    }
    lastAccess = next.access;
    if (withoutTraffic(next) === withoutTraffic(previous)) {
        updateTrafficFacts();
    } else {
        store.render();
    }
}

/** @param {Window} win @returns {Surface} */
function readSurface(win) {
    const label = isNative() ? windowLabel() : new URLSearchParams(win.location.search).get('surface');
    return label === 'settings' || label === 'welcome' ? label : 'main';
}

/** @param {Window} win */
function followOtherWindows(win) {
    win.addEventListener('storage', (event) => {
        if (event.key === 'settings-tab' && isSettingsTab(event.newValue)) {
            selectTab(/** @type {string} */ (event.newValue), { write: false });
            store.render();
            if (event.newValue === 'account' && store.state.username) void sendOperation('devices');
        } else if (event.key === 'support-request' && event.newValue !== null) {
            if (takeSupportRequest(event.newValue)) {
                selectTab('support', { write: false });
                store.render();
            }
        }
    });
}

/**
 * @param {string} operation
 * @param {Record<string, unknown>} fields
 */
function applyPreviewOperation(operation, fields) {
    const state = store.state;
    if (operation === 'rules') {
        if (rulesLocked()) return;
        const rules = /** @type {import('./types').RuleInput[]} */ (fields.rules);
        const failure = validateRules(rules);
        store.state = failure ? { ...state, error: failure } : { ...state, rules, error: null };
    } else if (operation === 'filtering') {
        store.state = { ...state, filteringEnabled: fields.filteringEnabled === true };
    } else if (operation === 'dismissRulesNotice') {
        store.state = { ...state, rulesNotice: null };
    } else {
        return;
    }
    store.render();
}

let begun = false;

/**
 * What runs before the surface's own views have loaded: the page's facts, analytics and the health
 * reports, so that a view that fails to load is reported too.
 * @param {Window} [win]
 * @returns {Surface}
 */
export function beginPage(win = globalThis.window) {
    if (begun) return page.surface;
    begun = true;
    page.native = isNative();
    page.surface = readSurface(win);
    // First, so that nothing the page records at start is lost.
    startPageAnalytics(/** @type {Window & typeof globalThis} */ (win));
    if (page.native) startHealthReports(win);
    const root = win.document.documentElement;
    root.setAttribute('data-surface', page.surface);
    if (page.native) root.setAttribute('data-native', '');
    return page.surface;
}

/**
 * @param {import('./types').App} app
 * @param {Window} [win]
 */
export function startPage(app, win = globalThis.window) {
    const doc = win.document;
    beginPage(win);

    // A font that fails still resolves `ready`; without the hook (tests, old engines) start at once.
    const fonts = doc.fonts;
    if (fonts && fonts.ready) {
        fonts.ready.then(() => {
            page.fontsReady = true;
            store.render();
        }, () => {});
    } else {
        page.fontsReady = true;
    }

    setApp(app);
    store.render = renderPage;
    let width = win.innerWidth;
    win.addEventListener('resize', () => {
        if (win.innerWidth === width) return;
        width = win.innerWidth;
        resetMinHeight();
        store.render();
    });
    if (page.surface === 'settings') {
        const stored = storageGet('settings-tab');
        if (isSettingsTab(stored)) settingsUi.tab = /** @type {string} */ (stored);
        followOtherWindows(win);
    }
    if (page.surface === 'main') startTicker(win);
    const root = /** @type {HTMLElement} */ (doc.getElementById('app'));
    installInput(root, doc);
    store.receive = receiveState;
    app.install?.(win);

    if (!page.native) {
        // The design preview's sample states are no part of the shell's page.
        void import('./preview.js').then(({ previewState }) => {
            previewOperations.apply = applyPreviewOperation;
            const params = new URLSearchParams(win.location.search);
            store.state = previewState(params, page.surface);
            if (page.surface === 'settings' && isSettingsTab(params.get('tab'))) settingsUi.tab = /** @type {string} */ (params.get('tab'));
            if (params.get('promo') !== null) settingsUi.promoOpen = true;
            if (params.get('confirm') !== null) settingsUi.confirmation = params.get('confirm');
            store.render();
        });
        return;
    }

    store.render();
    if (page.surface === 'settings') requestAgentStatus();
    listen('vpn-state', (payload) => acceptState(payload));
    void requestStatus().then((answered) => {
        // Only while nothing newer came from the shell: a connected state must not turn into a
        // signed-out screen because this first request failed after it.
        if (!answered && store.state.revision === 0) {
            store.state.phase = 'signedOut';
            store.state.error = 'serviceUnavailable';
        }
        if (page.surface === 'settings') pickUpSupportRequest();
        store.render();
        if (answered && page.surface === 'settings' && settingsUi.tab === 'account' && store.state.username) {
            void sendOperation('devices');
        }
    });
}
