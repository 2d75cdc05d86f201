// The tray popover: the hero, and during a session the traffic facts, routing and access cards; an
// update offer; a footer with the account, support and Quit.

import { store, popoverUi, hasError, isSignedIn, rulesLocked } from '../store.js';
import {
    texts, escapeHtml, formatTemplate, icon, actionButton, promoField, errorAlert, supportLink, appIcon,
} from '../helpers.js';
import { formatDate, daysLeft, formatDaysLeft } from '../format.js';
import { trafficFacts } from '../page.js';
import { heroFor } from './hero.js';

/** @typedef {import('../types').VpnState} VpnState */
/** @typedef {import('../types').RuleInput} RuleInput */

/** @param {VpnState} state */
export function sessionShown(state = store.state) {
    const { phase } = state;
    return phase === 'connected' || phase === 'connecting' || phase === 'disconnecting' ||
        (phase === 'disconnected' && !hasError(state));
}

/** @param {boolean} value */
const disabledIf = (value) => (value ? ' disabled' : '');

function header() {
    const t = texts();
    return `<header class="ptop">${appIcon('ptop-icon')}<strong>${escapeHtml(t.appName)}</strong>` +
        `<button type="button" class="icon-btn" data-action="open-settings" aria-label="${escapeHtml(t.settings)}">${icon('gear')}</button></header>`;
}

/** @param {boolean} session */
function hero(session) {
    const s = store.state;
    const h = heroFor(s);
    const classes = ['hero', h.tone, session && s.remoteUpdateRequired !== true ? 'connection' : ''].filter(Boolean).join(' ');
    const contextual = (s.phase === 'disconnected' && hasError(s)) || s.remoteUpdateRequired === true || s.setupState === 'unreachable';
    return `<section class="${classes}" data-key="hero">${h.picture}<h1>${escapeHtml(h.title)}</h1>` +
        (h.subtitle ? `<p class="sub">${escapeHtml(h.subtitle)}</p>` : '') +
        (h.body ? `<div class="hero-body">${h.body}</div>` : '') +
        (contextual ? supportLink(true) : '') + '</section>';
}

function facts() {
    const t = texts();
    const values = trafficFacts();
    const entry = (/** @type {string} */ label, /** @type {keyof typeof values} */ id) =>
        `<div><dt>${escapeHtml(label)}</dt><dd id="${id}">${escapeHtml(values[id])}</dd></div>`;
    return `<dl class="facts">${entry(t.session, 'session-time')}${entry(t.download, 'received-total')}${entry(t.upload, 'sent-total')}</dl>`;
}

/**
 * The rules the card shows: while connected those the service applies, otherwise the saved ones
 * when smart routing is on; only enabled rules route directly.
 * @param {VpnState} state
 * @returns {RuleInput[]}
 */
export function shownRules(state = store.state) {
    const source = state.phase === 'connected'
        ? state.appliedRules
        : state.filteringEnabled === true ? state.rules : null;
    return Array.isArray(source) ? source.filter((rule) => rule && rule.enabled === true) : [];
}

/** @param {boolean} fork */
function laneDrawing(fork) {
    const paths = fork
        ? '<path class="to-vpn" d="M4 22h12c8 0 10-12 18-12h10"/><path class="to-direct" d="M16 22c8 0 10 12 18 12h10"/>'
        : '<path class="to-vpn" d="M4 22h40"/>';
    return `<svg class="fork" viewBox="0 0 48 44" aria-hidden="true" focusable="false" fill="none" stroke-width="2.4" stroke-linecap="round">${paths}</svg>`;
}

function routes() {
    const t = texts();
    const s = store.state;
    const connected = s.phase === 'connected';
    const shown = shownRules(s);
    const patterns = shown.map((rule) => String(rule.pattern));
    const locked = rulesLocked();
    let direct = '';
    if (patterns.length > 0) {
        const more = patterns.length > 2 ? ` ${formatTemplate(t.andMore, { count: patterns.length - 2 })}` : '';
        direct = `<li class="lane direct" title="${escapeHtml(patterns.join(', '))}"><span class="lane-label">${escapeHtml(patterns.slice(0, 2).join(', ') + more)}</span>` +
            `<span class="tag">${escapeHtml(t.directTag)}</span></li>`;
    }
    const vpnLane = `<li class="lane vpn"><span class="lane-label">${escapeHtml(patterns.length > 0 ? t.vpnLane : t.allTraffic)}</span>` +
        `<span class="tag">${escapeHtml(t.viaVpn)}</span></li>`;
    const pendingHint = connected && patterns.length === 0 && s.appliedRules == null
        ? `<p class="hint">${escapeHtml(t.rulesPending)}</p>` : '';
    const pendingNote = s.rulesPending === true
        ? `<div class="note"><p>${escapeHtml(t.pendingRulesHint)}</p>` +
          `<button type="button" class="tbtn" data-action="retry-rules"${disabledIf(locked)}><span>${escapeHtml(t.retry)}</span></button></div>`
        : '';
    return `<div class="route-slot" data-key="routes"><section class="card routes">` +
        `<div class="card-head"><span class="label">${escapeHtml(t.routing)}</span><span class="smart">${escapeHtml(t.smartShort)}</span>` +
        `<button type="button" class="switch" role="switch" aria-checked="${s.filteringEnabled === true ? 'true' : 'false'}" ` +
        `aria-label="${escapeHtml(t.domainFiltering)}" data-focus="filtering" data-action="toggle-filtering"${disabledIf(locked)}></button></div>` +
        `<div class="lanes${connected ? '' : ' idle'}">${laneDrawing(direct !== '')}<ul>${vpnLane}${direct}</ul></div>` +
        pendingHint + pendingNote +
        `<button type="button" class="link-row" data-action="open-settings" data-settings-tab="routing"><span>${escapeHtml(t.routingSettings)}</span>${icon('chevron')}</button>` +
        `</section></div>`;
}

/** Thirty days or more fill the meter; it never drops below a sliver. */
export function accessMeterPercent(/** @type {number} */ days) {
    return Math.max(3, Math.min(100, (days / 30) * 100));
}

function access() {
    const t = texts();
    const s = store.state;
    const expires = typeof s.grantExpiresAt === 'number' ? s.grantExpiresAt : null;
    const days = expires === null ? null : daysLeft(expires);
    const left = expires === null ? t.accessActive : formatTemplate(t.accessUntil, { date: formatDate(expires, s.language) });
    const right = days === null ? t.noEndDate : formatDaysLeft(days, s.language);
    const meter = days === null ? '' : `<div class="meter"><span style="width:${accessMeterPercent(days)}%"></span></div>`;
    const actions = popoverUi.promoOpen
        ? promoField(t.promoCode, { label: t.activate, action: 'redeemPromo' })
        : `<div class="tbtns">${actionButton(t.renew, 'openBilling', 'tbtn')}${actionButton(t.addPromo, 'open-promo', 'tbtn')}</div>`;
    return `<section class="card access"><div class="access-line"><span>${escapeHtml(left)}</span><span class="days">${escapeHtml(right)}</span></div>` +
        `${meter}${actions}</section>`;
}

function updateOffer() {
    const t = texts();
    const s = store.state;
    if (!s.availableUpdate || s.remoteUpdateRequired === true || s.phase === 'updating' || s.phase === 'restarting') return '';
    return `<section class="card update"><p>${escapeHtml(formatTemplate(t.updateAvailable, { version: s.availableUpdate.version }))}</p>` +
        `${actionButton(t.updateNow, 'update', 'btn pro', 'download')}</section>`;
}

function footer() {
    const t = texts();
    const { username } = store.state;
    const account = typeof username === 'string' && username !== ''
        ? `<button type="button" class="account" data-action="open-settings" data-settings-tab="account" aria-label="${escapeHtml(`${t.account}: ${username}`)}" title="${escapeHtml(username)}">` +
          `${icon('user')}<span>${escapeHtml(username)}</span></button>`
        : '';
    return `<footer class="pfoot">${account}${supportLink(false)}${actionButton(t.quit, 'quit', 'q', 'power')}</footer>`;
}

export function popover() {
    const s = store.state;
    const session = sessionShown(s);
    return `<div class="popover">${header()}${hero(session)}` +
        (hasError(s) && s.phase !== 'disconnected' ? errorAlert() : '') +
        (session ? facts() + routes() : '') +
        (session && isSignedIn() && s.access === 'active' ? access() : '') +
        updateOffer() + footer() + '</div>';
}
