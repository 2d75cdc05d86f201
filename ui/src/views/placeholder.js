// Plain views of the popover and onboarding surfaces, enough to drive the core end to end until the
// full screens replace them.

import { store, page, popoverUi, pageBusy } from '../store.js';
import { texts, escapeHtml, formatTemplate, icon, actionButton, promoField, errorAlert, supportLink, appIcon, mascot } from '../helpers.js';
import { onboardingTable, consentYes } from '../texts.js';
import { trafficFacts } from '../page.js';

function heroText() {
    const t = texts();
    const phase = store.state.phase;
    /** @type {Record<string, string>} */
    const titles = {
        loading: t.loading, signedOut: t.signedOut, signingIn: t.signingIn, access: t.accessNeeded,
        setup: t.setupNeeded, update: t.serviceUpdate, disconnected: t.disconnected, connecting: t.connecting,
        connected: t.connected, disconnecting: t.disconnecting, updating: t.updating, restarting: t.updating,
    };
    return Object.hasOwn(titles, phase) ? titles[phase] : t.disconnected;
}

/** The hero's picture for the state: a mascot, or the application icon on the access screen. */
function heroPicture() {
    const s = store.state;
    const hasError = typeof s.error === 'string' && s.error !== '';
    if (s.remoteUpdateRequired === true) return mascot('offline');
    switch (s.phase) {
        case 'updating':
        case 'restarting':
        case 'signingIn':
        case 'connecting':
            return mascot('connecting', 'moving');
        case 'loading':
        case 'disconnecting':
            return mascot('sleeping-head');
        case 'signedOut':
            return mascot('walking');
        case 'access':
            return s.access === 'suspended' || s.access === 'paused' ? mascot('offline') : appIcon('hero-icon');
        case 'setup':
        case 'update':
            return mascot(s.setupState === 'unreachable' ? 'offline' : 'smart-routing');
        case 'connected':
            return mascot('connected');
        default:
            return mascot(hasError ? 'offline' : 'sleeping-head');
    }
}

function mainAction() {
    const t = texts();
    switch (store.state.phase) {
        case 'connected':
        case 'connecting':
            return actionButton(t.disconnect, 'disconnect', 'btn secondary', 'power');
        case 'signedOut':
            return actionButton(t.signIn, 'signIn', 'btn primary');
        case 'signingIn':
            return actionButton(t.cancel, 'cancelSignIn', 'btn secondary');
        case 'setup':
            return actionButton(t.setupButton, 'setup', 'btn primary');
        case 'update':
            return actionButton(t.updateButton, 'update', 'btn primary');
        case 'access':
            return popoverUi.promoOpen
                ? promoField(t.promoCode, { label: t.activate, action: 'redeemPromo' })
                : actionButton(t.addPromo, 'open-promo', 'btn primary', 'ticket');
        case 'loading':
        case 'disconnecting':
        case 'updating':
        case 'restarting':
            return '';
        default:
            return actionButton(t.connect, 'connect', 'btn primary', 'power');
    }
}

function popover() {
    const t = texts();
    const connected = store.state.phase === 'connected';
    const facts = trafficFacts();
    return `<div class="popover"><header class="ptop">${appIcon('ptop-icon')}<strong>${escapeHtml(t.appName)}</strong>` +
        `<button type="button" class="icon-btn" data-action="open-settings" aria-label="${escapeHtml(t.settings)}">${icon('gear')}</button></header>` +
        `<section class="hero" data-key="hero-${escapeHtml(store.state.phase)}">${heroPicture()}<h1>${escapeHtml(heroText())}</h1>` +
        `${connected ? '' : `<p>${escapeHtml(t.normalNetwork)}</p>`}</section>` +
        errorAlert() +
        `<div class="actions">${mainAction()}</div>` +
        (connected
            ? `<dl class="facts"><div><dt>${escapeHtml(t.session)}</dt><dd id="session-time">${escapeHtml(facts['session-time'])}</dd></div>` +
              `<div><dt>${escapeHtml(t.download)}</dt><dd id="received-total">${escapeHtml(facts['received-total'])}</dd></div>` +
              `<div><dt>${escapeHtml(t.upload)}</dt><dd id="sent-total">${escapeHtml(facts['sent-total'])}</dd></div></dl>`
            : '') +
        `<footer class="pfoot">${supportLink(false)}${actionButton(t.quit, 'quit', 'q', 'power')}</footer></div>`;
}

function welcome() {
    const t = texts();
    const o = onboardingTable(store.state.language);
    const s = store.state;
    if (s.phase === 'connected' && s.remoteUpdateRequired !== true) {
        return `<div class="completion" data-drag-region>${appIcon()}<h1 id="welcome-title" tabindex="-1">${escapeHtml(o.connected)}</h1>` +
            `<p>${escapeHtml(o.connectedWindows)}</p><p class="muted">${escapeHtml(o.hiddenWindows)}</p>` +
            `<div class="actions">${actionButton(o.openControls, 'onboarding-controls', 'btn primary')}</div></div>`;
    }
    const [first, second] = t.welcomeTitle.split('\n');
    let picture = mascot('walking', 'large');
    let step = `<div class="actions">${actionButton(o.signIn, 'signIn', 'btn primary')}</div>`;
    if (s.phase === 'signingIn') {
        picture = mascot('connecting', 'moving');
        step = `<p class="muted">${escapeHtml(o.browserWaiting)}</p><div class="actions">${actionButton(o.reopenBrowser, 'reopenSignIn', 'btn secondary')}${actionButton(t.cancel, 'cancelSignIn', 'btn secondary')}</div>`;
    } else if (s.phase === 'access') {
        picture = appIcon('hero-icon');
        step = `<p>${escapeHtml(o.accessLead)}</p>${promoField(t.promoCode, { label: t.activate, action: 'redeemPromo' })}`;
    } else if (s.phase === 'setup' || s.phase === 'update') {
        picture = mascot('smart-routing');
        step = `<p>${escapeHtml(formatTemplate(o.windowsPermission, { yes: consentYes(s) }))}</p><div class="actions">${actionButton(o.continue, 'onboarding-setup', 'btn primary')}</div>`;
    }
    return `<div class="welcome"><div class="drag" data-drag-region></div>${picture}` +
        `<h1 id="welcome-title" tabindex="-1">${escapeHtml(first)}<br>${escapeHtml(second ?? '')}</h1>` +
        `<p>${escapeHtml(t.welcomeLead)}</p>${errorAlert()}${step}` +
        `<footer class="pfoot">${supportLink(true)}${actionButton(o.later, 'onboarding-later', 'link')}</footer></div>`;
}

/** @param {import('../types').Surface} surface */
export function render(surface) {
    if (surface === 'welcome') return welcome();
    return popover();
}

/** @param {import('../types').Surface} _surface */
export function title(_surface) {
    return 'Талво VPN';
}

export { page, pageBusy };
