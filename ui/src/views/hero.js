// The hero block the popover shows and the onboarding window starts from: the first row of a fixed
// table that the state meets decides its tone, picture, texts and buttons.

import { store, pageBusy, hasError } from '../store.js';
import { texts, errorText, escapeHtml, formatTemplate, actionButton, promoField, mascot, appIcon } from '../helpers.js';
import { onboardingTable } from '../texts.js';
import { formatDate } from '../format.js';

/** @typedef {import('../types').VpnState} VpnState */

/**
 * @typedef {object} Hero
 * @property {number} row the table row that applied, 1 to 15
 * @property {'' | 'on' | 'con' | 'err'} tone
 * @property {string} picture HTML
 * @property {string} title plain text
 * @property {string} subtitle plain text, empty when none
 * @property {string} body HTML: buttons, fields and hints
 */

/** Phrases that only the hero uses, so they live with it rather than in the shared tables. */
const PHRASES = /** @type {const} */ ({
    finishing: ['Talvo is finishing the previous step', 'Талво завершает предыдущий шаг'],
    seconds: ['This usually takes a few seconds.', 'Обычно это занимает несколько секунд.'],
    curled: ['Talvo curled up', 'Талво свернулся'],
    tryAgain: ['Try again', 'Попробовать снова'],
});

/** @param {keyof typeof PHRASES} key */
export function phrase(key) {
    return PHRASES[key][store.state.language === 'ru' ? 1 : 0];
}

export function tryAgainButton() {
    return primary(phrase('tryAgain'), 'connect', 'refresh');
}

const CONFLICT_ERRORS = new Set(['conflictingNetwork', 'dnsUnavailable', 'routingFailed']);

/** Failures that other network software can cause; only these name the programs found. */
export function showsConflicts(state = store.state) {
    return state.phase === 'disconnected' && typeof state.error === 'string' && CONFLICT_ERRORS.has(state.error);
}

/** The programs the host suspects; their names come from the process table, so all are escaped. */
export function conflictList() {
    const state = store.state;
    if (!showsConflicts(state)) return '';
    const o = onboardingTable(state.language);
    const entries = Array.isArray(state.networkConflicts) ? state.networkConflicts : [];
    if (entries.length === 0) {
        return `<div class="network-conflicts" role="status"><p>${escapeHtml(o.appUnknown)}</p></div>`;
    }
    const items = entries.map((entry) =>
        `<li><strong>${escapeHtml(entry.name)}</strong>` +
        `<span class="process">${escapeHtml(entry.process)} · PID ${escapeHtml(entry.pid)}</span>` +
        `<span class="evidence">${escapeHtml(entry.evidence === 'dnsListener' ? o.dnsListener : o.runningApp)}</span></li>`);
    return `<div class="network-conflicts" role="status"><h2>${escapeHtml(o.detectedApps)}</h2>` +
        `<ul>${items.join('')}</ul><p>${escapeHtml(o.causeUnconfirmed)}</p></div>`;
}

/**
 * @param {string} label
 * @param {string} action
 * @param {string} [iconName]
 */
export const primary = (label, action, iconName) => actionButton(label, action, 'btn pro', iconName);

/**
 * @param {string} label
 * @param {string} action
 * @param {string} [iconName]
 */
export const secondary = (label, action, iconName) => actionButton(label, action, 'btn secondary', iconName);

/** @param {string} text */
const hint = (text) => `<p class="hint">${escapeHtml(text)}</p>`;

/**
 * @param {VpnState} state
 * @returns {Hero}
 */
export function heroFor(state = store.state) {
    const t = texts();
    const { phase } = state;
    const failed = hasError(state);
    const moving = mascot('connecting', 'moving');

    if (phase === 'updating' || phase === 'restarting') {
        const progress = state.updateProgress ?? null;
        const step = progress?.phase;
        const subtitle = step === 'downloading' ? t.updateDownloading : step === 'verifying' ? t.updateVerifying : t.updateInstalling;
        const percent = Number(progress?.percent);
        const meter = step === 'downloading'
            ? `<div class="meter"><span style="width:${Math.max(4, Math.min(100, Number.isFinite(percent) ? percent : 0))}%"></span></div>`
            : '';
        return { row: 1, tone: 'con', picture: moving, title: t.updating, subtitle, body: meter + hint(t.updateFlow) };
    }
    if (state.remoteUpdateRequired === true) {
        return { row: 2, tone: 'err', picture: mascot('offline'), title: t.updateRequired, subtitle: t.updateRequiredHint, body: primary(t.updateNow, 'update') };
    }
    if (phase === 'disconnected' && (state.error === 'busy' || (!failed && pageBusy()))) {
        // Cancel sends "disconnect", which stays enabled while a request is in flight.
        const body = pageBusy() ? secondary(t.cancel, 'disconnect', 'x') : primary(t.connect, 'connect', 'power');
        return { row: 3, tone: 'con', picture: moving, title: phrase('finishing'), subtitle: errorText('busy'), body };
    }
    if (phase === 'loading') {
        return { row: 4, tone: '', picture: mascot('sleeping-head'), title: t.appName, subtitle: t.loading, body: '' };
    }
    if (phase === 'signedOut') {
        return { row: 5, tone: '', picture: mascot('walking'), title: t.signedOut, subtitle: t.signedOutHint, body: primary(t.signIn, 'signIn') };
    }
    if (phase === 'signingIn') {
        return { row: 6, tone: 'con', picture: moving, title: t.signingIn, subtitle: t.signingInHint, body: secondary(t.cancel, 'cancelSignIn') };
    }
    if (phase === 'access' && (state.access === 'suspended' || state.access === 'paused')) {
        const suspended = state.access === 'suspended';
        return {
            row: 7, tone: 'err', picture: mascot('offline'),
            title: suspended ? t.accessPaused : t.registrationsPaused,
            subtitle: suspended ? t.suspendedHint : t.registrationsPausedHint,
            body: secondary(t.checkAgain, 'admit', 'refresh'),
        };
    }
    if (phase === 'access') {
        const expired = state.access === 'expired';
        const ended = expired && typeof state.grantExpiresAt === 'number';
        return {
            row: 8, tone: '', picture: appIcon('hero-icon'),
            title: expired ? t.accessEnded : t.stepAccess,
            subtitle: ended ? formatTemplate(t.endedOn, { date: formatDate(/** @type {number} */ (state.grantExpiresAt), state.language) }) : t.stepAccessHint,
            body: promoField(t.promoCode, { label: t.activate, action: 'redeemPromo' }) +
                `<div class="tbtns">${actionButton(expired ? t.renew : t.subscription, 'openBilling', 'tbtn')}` +
                `${actionButton(t.checkAgain, 'admit', 'tbtn')}</div>`,
        };
    }
    if (phase === 'setup' && state.setupState === 'unreachable') {
        return {
            row: 9, tone: 'err', picture: mascot('offline'), title: t.serviceUnreachable, subtitle: t.serviceUnreachableHint,
            body: primary(t.restartService, 'setup', 'refresh') + hint(t.restartServiceHint),
        };
    }
    if (phase === 'setup' || phase === 'update') {
        const setup = phase === 'setup';
        const note = state.setupState === 'approvalRequired' ? t.approval
            : state.setupState === 'rebootRequired' ? t.reboot : t.setupPermission;
        return {
            row: 10, tone: '', picture: mascot('smart-routing'),
            title: setup ? t.setupNeeded : t.serviceUpdate, subtitle: setup ? t.setupNeededHint : t.serviceUpdateHint,
            body: primary(setup ? t.setupButton : t.updateButton, 'setup') + hint(note),
        };
    }
    if (phase === 'connected') {
        return { row: 11, tone: 'on', picture: mascot('connected'), title: t.connected, subtitle: '', body: secondary(t.disconnect, 'disconnect', 'power') };
    }
    if (phase === 'connecting') {
        return { row: 12, tone: 'con', picture: moving, title: t.connecting, subtitle: phrase('seconds'), body: secondary(t.cancel, 'disconnect', 'x') };
    }
    if (phase === 'disconnecting') {
        return {
            row: 13, tone: 'con', picture: mascot('sleeping-head'), title: t.disconnecting, subtitle: t.normalNetwork,
            body: `<button type="button" class="btn secondary" disabled><span>${escapeHtml(t.disconnecting)}</span></button>`,
        };
    }
    if (failed) {
        return {
            row: 14, tone: 'err', picture: mascot('offline'), title: phrase('curled'), subtitle: errorText(state.error),
            body: conflictList() + tryAgainButton(),
        };
    }
    return { row: 15, tone: '', picture: mascot('sleeping-head'), title: t.disconnected, subtitle: `${t.normalNetwork}.`, body: primary(t.connect, 'connect', 'power') };
}
