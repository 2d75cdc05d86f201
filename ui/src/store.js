// The page's store: the last accepted state, the requests in flight and the per-surface UI records,
// with the acceptance rule and the one way host operations leave the page.

import { invoke } from './native.js';
import { startLanguage, platformWord, mainTable } from './texts.js';
import { errorText as catalogueText } from './catalogue.js';

/** @typedef {import('./types').VpnState} VpnState */
/** @typedef {import('./types').Surface} Surface */

export const PHASES = new Set([
    'loading', 'signedOut', 'signingIn', 'access', 'setup', 'update', 'disconnected', 'connecting',
    'connected', 'disconnecting', 'updating', 'restarting', 'uninstalled',
]);

/** Operations that go through even while another request of this page is in flight. */
const ALWAYS_SENT = new Set(['disconnect', 'cancelSignIn', 'reopenSignIn']);

export const SETTINGS_TABS = ['general', 'routing', 'account', 'updates', 'agents', 'support'];

/** @returns {VpnState} */
export function initialState() {
    return {
        revision: 0,
        phase: 'loading',
        language: startLanguage(globalThis.navigator?.languages),
        busy: false,
        setupState: 'unknown',
        setupComplete: false,
        helperInstalled: false,
        updateRequired: false,
        autoConnect: true,
        launchAtLogin: false,
        loginApprovalRequired: false,
        filteringEnabled: true,
        rules: [],
        statisticsAvailable: false,
        receivedBytes: 0,
        sentBytes: 0,
        devices: [],
    };
}

/** Facts about the page itself, fixed at start. */
export const page = {
    /** @type {Surface} */
    surface: 'main',
    native: false,
    fontsReady: false,
};

export const store = {
    /** @type {VpnState} */
    state: initialState(),
    pending: 0,
    promo: '',
    render: () => {},
    /** @type {(next: VpnState, previous: VpnState) => void} */
    receive: () => {},
};

/** The product-analytics client replaces `track` when it starts. */
export const analytics = {
    /** @type {(event: string, properties: Record<string, unknown>) => void} */
    track: () => {},
};

/**
 * Screens of later parts hook in here; the defaults keep the core working on its own.
 */
export const hooks = {
    /** One onboarding-driver step, scheduled by each render on the onboarding surface. */
    onboardingStep: () => {},
    cancelOnboarding: () => {},
    /** A sign-in or promo code submitted on the onboarding surface starts a connect intent. */
    beginOnboarding: () => {},
    /** @type {(action: string) => void} */
    onboardingAction: () => {},
    billingRecheck: () => {},
    onboardingDismissed: () => {},
};

export const settingsUi = {
    tab: 'general',
    promoOpen: false,
    /** @type {string | null} */
    confirmation: null,
};
export const popoverUi = { promoOpen: false };
export const supportUi = {
    draft: '',
    contextual: false,
    copied: '',
    error: '',
    /** @type {'idle' | 'saving' | 'saved' | 'partial' | 'failed'} */
    exportState: 'idle',
};
export const agentsUi = {
    /** @type {import('./types').AgentIntegrationStatus | null} */
    integration: null,
    pending: false,
    failure: '',
};
export const ruleEditor = {
    /** @type {string | null} */
    id: null,
    input: '',
    open: false,
    error: '',
};
export const setupReview = { open: false, context: '' };

/** An error counts only when it is a non-empty code; the host writes null for none. */
export function hasError(state = store.state) {
    return typeof state.error === 'string' && state.error !== '';
}

export function pageBusy() {
    return store.pending > 0 || store.state.busy === true;
}

export function isSignedIn() {
    const { username, phase } = store.state;
    return typeof username === 'string' && username !== '' &&
        !['loading', 'signedOut', 'signingIn'].includes(phase);
}

export function rulesLocked() {
    return pageBusy() || store.state.updateRequired === true ||
        ['loading', 'connecting', 'disconnecting', 'updating', 'restarting'].includes(store.state.phase);
}

export function platform() {
    return platformWord(store.state, globalThis.navigator?.userAgent ?? '');
}

export function texts() {
    return mainTable(store.state.language, platform());
}

/** @param {unknown} code */
export function errorText(code) {
    return catalogueText(code, store.state.language);
}

/**
 * Accepts a state only when it is newer than the one shown; states arrive from events and replies
 * in any order.
 * @param {unknown} candidate
 * @returns {boolean}
 */
export function acceptState(candidate) {
    if (!candidate || typeof candidate !== 'object') return false;
    const next = /** @type {VpnState} */ (candidate);
    if (!PHASES.has(next.phase) || !Number.isSafeInteger(next.revision)) return false;
    if (next.revision <= store.state.revision) return false;
    const previous = store.state;
    store.state = next;
    if (page.native && previous.phase !== next.phase) {
        analytics.track('desktop state changed', {
            phase: next.phase,
            surface: page.surface,
            outcome: hasError(next) ? 'failure' : 'success',
            platform: platform(),
        });
    }
    store.receive(next, previous);
    return true;
}

/**
 * A failure shows only while no newer state arrived, so a late rejection never hides what the
 * host has since published.
 * @param {string} code
 * @param {number} revision
 */
function failRequest(code, revision) {
    if (store.state.revision === revision) store.state.error = code;
}

/**
 * @param {unknown} reply
 * @param {number} revision
 */
function handleReply(reply, revision) {
    const record = reply && typeof reply === 'object' ? /** @type {Record<string, unknown>} */ (reply) : null;
    if (record && typeof record.phase === 'string') {
        acceptState(record);
        return;
    }
    const error = record && typeof record.error === 'string' && record.error ? record.error : 'invalid_response';
    failRequest(error, revision);
}

/** @param {unknown} rejection */
function rejectionCode(rejection) {
    return typeof rejection === 'string' && rejection !== '' ? rejection : 'serviceUnavailable';
}

/**
 * Sends a host operation. While one of this page's requests is in flight only the operations that
 * stop something go through; the rest are dropped without a trace.
 * @param {string} operation
 * @param {Record<string, unknown>} [fields]
 * @returns {Promise<void>}
 */
export async function sendOperation(operation, fields = {}) {
    if (store.pending > 0 && !ALWAYS_SENT.has(operation)) return;
    if (!page.native) {
        previewOperation(operation, fields);
        return;
    }
    const revision = store.state.revision;
    store.pending += 1;
    store.state.error = null;
    store.render();
    try {
        handleReply(await invoke('host_request', { action: { operation, ...fields } }), revision);
    } catch (rejection) {
        failRequest(rejectionCode(rejection), revision);
    } finally {
        analytics.track('desktop action completed', {
            operation,
            outcome: hasError() ? 'failure' : 'success',
            platform: platform(),
        });
        store.pending -= 1;
        store.render();
    }
}

/**
 * The start-up status request: it leaves `pending`, the error and analytics alone.
 * @returns {Promise<boolean>} whether the host answered
 */
export async function requestStatus() {
    try {
        const reply = await invoke('host_request', { action: { operation: 'status' } });
        if (reply && typeof reply === 'object' && typeof (/** @type {any} */ (reply).phase) === 'string') {
            acceptState(reply);
        }
        return true;
    } catch {
        return false;
    }
}

/** Operations the design preview applies to its own sample state instead of sending. */
export const previewOperations = {
    /** @type {(operation: string, fields: Record<string, unknown>) => void} */
    apply: () => {},
};

/**
 * @param {string} operation
 * @param {Record<string, unknown>} fields
 */
function previewOperation(operation, fields) {
    previewOperations.apply(operation, fields);
}

// Local storage is shared by the three windows; it may be unavailable, which is never an error.

/** @param {string} key */
export function storageGet(key) {
    try {
        return globalThis.localStorage?.getItem(key) ?? null;
    } catch {
        return null;
    }
}

/** @param {string} key @param {string} value */
export function storageSet(key, value) {
    try {
        globalThis.localStorage?.setItem(key, value);
    } catch {
        // Storage unavailable: the other windows simply do not follow.
    }
}

/** @param {string} key */
export function storageRemove(key) {
    try {
        globalThis.localStorage?.removeItem(key);
    } catch {
        // As above.
    }
}

/** @param {unknown} word */
export function isSettingsTab(word) {
    return typeof word === 'string' && SETTINGS_TABS.includes(word);
}

/**
 * Selects a settings tab and tells the other windows, unless the choice came from them.
 * @param {string} tab
 * @param {{ write?: boolean }} [options]
 */
export function selectTab(tab, { write = true } = {}) {
    if (!isSettingsTab(tab)) return;
    settingsUi.tab = tab;
    settingsUi.promoOpen = false;
    if (write) storageSet('settings-tab', tab);
}
