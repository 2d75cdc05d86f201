// The onboarding window: one screen per step from signing in to the first connection, built on the
// popover's hero for the same state, then a completion card that points at the tray icon.

import { store, hasError } from '../store.js';
import {
    texts, errorText, escapeHtml, formatTemplate, actionButton, promoField, errorAlert, supportLink, mascot, appIcon,
} from '../helpers.js';
import { onboardingTable, consentYes } from '../texts.js';
import { formatDate } from '../format.js';
import { heroFor, showsConflicts, conflictList, tryAgainButton, primary, secondary } from './hero.js';

/**
 * @typedef {object} Screen
 * @property {string} title plain text; line feeds become line breaks
 * @property {string} lead plain text
 * @property {string} picture HTML
 * @property {string} detail HTML
 * @property {string} primary HTML
 * @property {string} secondary HTML
 * @property {boolean} [networkHelp]
 */

const HELP_TITLES = /** @type {Record<string, string>} */ ({
    conflictingNetwork: 'networkConflict', dnsUnavailable: 'dnsUnavailable', routingFailed: 'routingFailed',
});

/** @param {string} text */
const status = (text) => `<p class="status" role="status">${escapeHtml(text)}</p>`;

/** @returns {Screen} */
export function onboardingScreen() {
    const s = store.state;
    const t = texts();
    const o = onboardingTable(s.language);
    const hero = heroFor(s);
    /** @type {Screen} */
    const screen = { title: hero.title, lead: hero.subtitle, picture: hero.picture, detail: errorAlert(), primary: hero.body, secondary: '' };

    if (s.remoteUpdateRequired !== true) {
        switch (s.phase) {
            case 'signedOut':
                Object.assign(screen, { title: o.start, lead: o.startLead, picture: mascot('walking', 'large'), primary: primary(o.signIn, 'signIn') });
                break;
            case 'signingIn':
                Object.assign(screen, {
                    title: o.browser, lead: o.browserLead, detail: errorAlert() + status(o.browserWaiting),
                    primary: primary(o.reopenBrowser, 'reopenSignIn'), secondary: secondary(t.cancel, 'cancelSignIn'),
                });
                break;
            case 'access': {
                if (s.access === 'suspended' || s.access === 'paused') break;
                const expired = s.access === 'expired';
                const ended = expired && typeof s.grantExpiresAt === 'number';
                Object.assign(screen, {
                    title: expired ? t.accessEnded : o.access,
                    lead: ended ? formatTemplate(t.endedOn, { date: formatDate(/** @type {number} */ (s.grantExpiresAt), s.language) }) : o.accessLead,
                    picture: appIcon('hero-icon'),
                    detail: `<div class="account-line"><span>${escapeHtml(s.username)}</span>${actionButton(o.switchAccount, 'onboarding-switch-account', 'tbtn')}</div>` +
                        promoField(t.promoCode, { label: t.activate, action: 'redeemPromo' }, t.promoCode, 'btn secondary') +
                        (hasError(s) ? `<p class="field-error" role="alert">${escapeHtml(errorText(s.error))}</p>` : ''),
                    primary: primary(expired ? t.renewAccess : t.subscription, 'openBilling'),
                    secondary: secondary(o.checkAccess, 'onboarding-check-access', 'refresh'),
                });
                break;
            }
            case 'setup':
            case 'update': {
                const unreachable = s.setupState === 'unreachable';
                const update = s.phase === 'update' || s.updateRequired === true;
                const title = unreachable ? t.serviceUnreachable : update ? t.serviceUpdate : o.permission;
                if (s.setupState === 'rebootRequired') {
                    // The step keeps its title; only what the user can do about it changes.
                    Object.assign(screen, { title, lead: t.reboot, detail: errorAlert(), primary: '', secondary: secondary(t.checkAgain, 'admit', 'refresh') });
                    break;
                }
                const note = unreachable ? '' : `<div class="permission-note"><p>${escapeHtml(o.windowsGuide)}</p><p>${escapeHtml(o.windowsNoPrompt)}</p></div>`;
                Object.assign(screen, {
                    title,
                    lead: unreachable ? o.repairLead : update ? o.updateLead : formatTemplate(o.windowsPermission, { yes: consentYes(s) }),
                    detail: (s.error === 'cancelled' ? status(o.cancelled) : errorAlert()) + note,
                    primary: primary(unreachable ? t.restartService : update ? t.updateButton : o.continue, 'onboarding-setup'),
                    secondary: secondary(o.later, 'onboarding-later'),
                });
                break;
            }
            case 'loading':
            case 'connecting':
            case 'disconnecting':
            case 'updating':
            case 'restarting':
                Object.assign(screen, { primary: '', secondary: s.phase === 'connecting' ? secondary(t.cancel, 'disconnect', 'x') : '' });
                break;
        }
    }

    if (s.phase === 'disconnected' && hasError(s) && s.remoteUpdateRequired !== true) {
        // The lead already names the error.
        screen.detail = '';
        if (showsConflicts(s)) {
            Object.assign(screen, {
                title: o[HELP_TITLES[/** @type {string} */ (s.error)]],
                primary: tryAgainButton(),
                detail: conflictList() + `<p>${escapeHtml(o.checkVPN)}</p>` +
                    `<details class="more-checks"><summary>${escapeHtml(o.moreChecks)}</summary>` +
                    `<ol><li>${escapeHtml(o.checkDNS)}</li><li>${escapeHtml(o.checkNetwork)}</li></ol></details>`,
                networkHelp: true,
            });
        }
    }
    return screen;
}

/** A small monochrome taskbar corner with the app's icon lit, where the user will find it. */
const TRAY = `<svg class="tray" viewBox="0 0 72 32" role="img" aria-label="Талво VPN" focusable="false">` +
    `<rect x="1" y="5" width="70" height="22" rx="5" fill="none" stroke="currentColor" stroke-width="1.6"/>` +
    `<path d="m9 18 4-4 4 4" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/>` +
    `<rect x="24" y="9" width="14" height="14" rx="4" fill="currentColor"/>` +
    `<path class="glyph" d="M27.5 16.5h7M31 13v7" stroke-width="1.6" stroke-linecap="round"/>` +
    `<path d="M46 13h18M48 19h14" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" opacity="0.55"/></svg>`;

function completion() {
    const o = onboardingTable(store.state.language);
    return `<section class="onboarding-complete" role="dialog" aria-labelledby="welcome-title">` +
        `<div class="drag" data-drag-region></div><div class="card">` +
        `<div class="complete-head">${TRAY}<h1 id="welcome-title" tabindex="-1">${escapeHtml(o.connected)}</h1></div>` +
        `<p>${escapeHtml(o.connectedWindows)}</p><p class="muted">${escapeHtml(o.hiddenWindows)}</p>` +
        `<div class="actions">${primary(o.openControls, 'onboarding-controls')}</div></div></section>`;
}

/** @param {string} language */
function languages(language) {
    const o = onboardingTable(store.state.language);
    const choice = (/** @type {string} */ word, /** @type {string} */ label) =>
        `<button type="button" data-language="${word}" aria-pressed="${language === word ? 'true' : 'false'}">${label}</button>`;
    return `<div class="languages" role="group" aria-label="${escapeHtml(o.language)}">${choice('ru', 'Русский')}${choice('en', 'English')}</div>`;
}

export function onboarding() {
    const s = store.state;
    if (s.phase === 'connected' && s.remoteUpdateRequired !== true) return completion();
    const screen = onboardingScreen();
    const contextual = hasError(s) || ['setup', 'update', 'access', 'signingIn'].includes(s.phase);
    const actions = screen.primary || screen.secondary ? `<div class="actions">${screen.primary}${screen.secondary}</div>` : '';
    return `<div class="first onboarding${screen.networkHelp ? ' network-help' : ''}" data-phase="${escapeHtml(s.phase)}">` +
        `<div class="drag" data-drag-region></div>${languages(String(s.language))}${screen.picture}` +
        `<h1 id="welcome-title" tabindex="-1">${escapeHtml(screen.title).replace(/\n/g, '<br>')}</h1>` +
        (screen.lead ? `<p class="lead">${escapeHtml(screen.lead)}</p>` : '') +
        (screen.detail ? `<div class="detail" tabindex="-1">${screen.detail}</div>` : '') +
        actions + `<footer class="ofoot">${supportLink(contextual)}</footer></div>`;
}
