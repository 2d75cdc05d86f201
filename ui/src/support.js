// Support requests travel from any window to the settings window through local storage, dated so
// that a stale request left behind is not picked up later.

import { invoke } from './native.js';
import { store, page, supportUi, selectTab, storageGet, storageSet, storageRemove } from './store.js';
import { deployment } from './deployment.js';

const DRAFTS = /** @type {Record<string, string>} */ ({
    connection: 'Здравствуйте! Не получается подключить VPN. Помогите, пожалуйста.',
    setup: 'Здравствуйте! Не получается настроить Талво VPN. Помогите, пожалуйста.',
    access: 'Здравствуйте! Не получается активировать доступ к Талво. Помогите, пожалуйста.',
    signin: 'Здравствуйте! Не получается войти в Талво VPN. Помогите, пожалуйста.',
    update: 'Здравствуйте! Не получается обновить Талво VPN. Помогите, пожалуйста.',
});

const TOPICS = new Set(['general', ...Object.keys(DRAFTS)]);
const WINDOW_MS = 60_000;

export function supportTopic() {
    const { phase, remoteUpdateRequired } = store.state;
    if (remoteUpdateRequired === true || phase === 'update' || phase === 'updating' || phase === 'restarting') {
        return 'update';
    }
    if (phase === 'setup') return 'setup';
    if (phase === 'access') return 'access';
    if (phase === 'signedOut' || phase === 'signingIn') return 'signin';
    return 'connection';
}

/**
 * The draft's closing line names the version only when it has the form the host gives it.
 * @param {string} text
 */
function withSignature(text) {
    const version = store.state.appVersion;
    const named = typeof version === 'string' && /^\d+\.\d+\.\d+$/.test(version) ? ` ${version}` : '';
    return `${text}\n\nТалво VPN${named}, Windows.`;
}

/**
 * Applies a stored request when it is well formed and recent (either direction, for clocks that
 * disagree a little between windows).
 * @param {string | null} text
 * @returns {boolean} whether it was applied
 */
export function takeSupportRequest(text) {
    if (text === null) return false;
    let record;
    try {
        record = JSON.parse(text);
    } catch {
        return false;
    }
    if (!record || typeof record !== 'object' || !TOPICS.has(record.topic)) return false;
    if (typeof record.at !== 'number' || !Number.isFinite(record.at)) return false;
    if (Math.abs(Date.now() - record.at) > WINDOW_MS) return false;
    const draft = Object.hasOwn(DRAFTS, record.topic) ? DRAFTS[record.topic] : null;
    supportUi.contextual = draft !== null;
    supportUi.draft = draft === null ? '' : withSignature(draft);
    supportUi.copied = '';
    supportUi.error = '';
    return true;
}

/**
 * @param {boolean} contextual
 */
export function openSupport(contextual) {
    const text = JSON.stringify({ topic: contextual ? supportTopic() : 'general', at: Date.now() });
    // Storage events reach only the other windows, so this one applies the request itself.
    takeSupportRequest(text);
    storageSet('support-request', text);
    selectTab('support');
    if (page.surface === 'settings') {
        store.render();
    } else {
        void invoke('open_surface', { label: 'settings' });
    }
}

/** Reads a request left for this window at start, once. */
export function pickUpSupportRequest() {
    takeSupportRequest(storageGet('support-request'));
    storageRemove('support-request');
}

/** The support bot's handle as shown and copied, always with its "@". */
export function supportHandle() {
    const handle = deployment.supportHandle;
    return handle.startsWith('@') ? handle : `@${handle}`;
}
