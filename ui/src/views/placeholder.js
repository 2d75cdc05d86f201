// Plain views of the three surfaces, enough to drive the core end to end until the full screens
// replace them.

import { store, page, settingsUi, popoverUi, supportUi, agentsUi, ruleEditor, pageBusy, rulesLocked, isSignedIn, SETTINGS_TABS } from '../store.js';
import { texts, errorText, escapeHtml, formatTemplate, icon, actionButton, switchRow, segmented, promoField, errorAlert, supportLink, appIcon, mascot } from '../helpers.js';
import { onboardingTable, consentYes, agentsTable } from '../texts.js';
import { coveringRule } from '../domain.js';
import { formatDate } from '../format.js';
import { trafficFacts } from '../page.js';

const TAB_ICONS = /** @type {Record<string, string>} */ ({
    general: 'gear', routing: 'split', account: 'user', updates: 'refresh', agents: 'robot', support: 'chat',
});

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

function generalTab() {
    const t = texts();
    const s = store.state;
    return switchRow(t.launch, null, 'launchAtLogin', s.launchAtLogin === true) +
        switchRow(t.reconnect, t.reconnectHint, 'autoConnect', s.autoConnect === true) +
        `<div class="row"><span>${escapeHtml(t.language)}</span>${segmented([['ru', 'Русский'], ['en', 'English']], String(s.language), 'data-language')}</div>`;
}

function routingTab() {
    const t = texts();
    const rules = Array.isArray(store.state.rules) ? store.state.rules : [];
    const locked = rulesLocked() ? ' disabled' : '';
    const rows = rules.map((rule) => {
        const cover = coveringRule(rule, rules);
        return `<li data-key="rule-${escapeHtml(rule.id)}"><button type="button" role="switch" class="switch small" aria-checked="${rule.enabled ? 'true' : 'false'}" ` +
            `aria-label="${escapeHtml(rule.pattern)}" data-rule-toggle="${escapeHtml(rule.id)}"${locked}></button>` +
            `<span class="pattern">${escapeHtml(rule.pattern)}</span>` +
            (cover ? `<small>${escapeHtml(formatTemplate(t.coveredBy, { domain: cover.pattern }))}</small>` : '') +
            `<button type="button" class="icon-btn" data-rule-edit="${escapeHtml(rule.id)}" aria-label="${escapeHtml(t.edit)}"${locked}>${icon('pencil')}</button>` +
            `<button type="button" class="icon-btn" data-rule-remove="${escapeHtml(rule.id)}" aria-label="${escapeHtml(t.remove)}"${locked}>${icon('trash')}</button></li>`;
    });
    const editor = ruleEditor.open
        ? `<div class="editor"><label for="domain-input">${escapeHtml(ruleEditor.id ? t.editDomain : t.addDomain)}</label>` +
          `<input id="domain-input" type="text" data-focus="domain" autocomplete="off" spellcheck="false" placeholder="${escapeHtml(t.domainExample)}" value="${escapeHtml(ruleEditor.input)}">` +
          (ruleEditor.error ? `<p class="field-error" role="alert">${escapeHtml(errorText(ruleEditor.error))}</p>` : '') +
          `<div class="actions">${actionButton(t.save, 'save-domain', 'btn primary')}${actionButton(t.cancel, 'cancel-domain', 'btn secondary')}</div></div>`
        : (ruleEditor.error ? `<p class="field-error" role="alert">${escapeHtml(errorText(ruleEditor.error))}</p>` : '');
    return `<div class="routing-form">` +
        `<div class="row"><span>${escapeHtml(t.filtering)}</span><button type="button" class="switch" role="switch" aria-checked="${store.state.filteringEnabled ? 'true' : 'false'}" ` +
        `aria-label="${escapeHtml(t.domainFiltering)}" data-focus="filtering" data-action="toggle-filtering"${locked}></button></div>` +
        `<h3>${escapeHtml(t.domainExceptions)}</h3>` +
        (rows.length ? `<ul class="domain-list">${rows.join('')}</ul>` : `<p class="muted">${escapeHtml(t.noExceptions)}</p>`) +
        editor +
        (ruleEditor.open ? '' : `<div class="actions">${actionButton(t.addDomain, 'add-domain', 'btn secondary', 'plus')}</div>`) +
        `<p class="muted small">${escapeHtml(t.domainHelp)}</p></div>`;
}

function accountTab() {
    const t = texts();
    const s = store.state;
    const confirmation = settingsUi.confirmation;
    const dialog = confirmation === 'signOut' || confirmation === 'switchAccount' || confirmation === 'uninstall'
        ? `<div class="dialog" role="dialog" aria-modal="true" aria-labelledby="confirm-text"><p id="confirm-text">` +
          `${escapeHtml({ signOut: t.confirmSignOut, switchAccount: t.confirmSwitchAccount, uninstall: t.confirmUninstall }[confirmation])}</p>` +
          `<div class="actions">${actionButton(t.cancel, 'cancel-confirm', 'btn secondary')}` +
          `${actionButton({ signOut: t.signOut, switchAccount: t.changeAccount, uninstall: t.uninstall }[confirmation], 'confirm', 'btn danger')}</div></div>`
        : '';
    if (!isSignedIn()) {
        return `<p><strong>${escapeHtml(t.notSignedIn)}</strong></p><div class="actions">${actionButton(t.signIn, 'signIn', 'btn primary')}</div>`;
    }
    const until = typeof s.grantExpiresAt === 'number'
        ? formatTemplate(t.accessUntil, { date: formatDate(s.grantExpiresAt, s.language, true) })
        : t.noEndDate;
    return `<p>${escapeHtml(t.signedInAs)} <strong>${escapeHtml(s.username)}</strong></p>` +
        `<p class="muted">${escapeHtml(s.access === 'active' ? until : t.noAccess)}</p>` +
        (settingsUi.promoOpen ? promoField(t.promoCode, { label: t.activate, action: 'redeemPromo' }, undefined, 'btn secondary')
            : `<div class="actions">${actionButton(t.enterPromo, 'open-promo', 'btn secondary', 'ticket')}</div>`) +
        `<div class="actions">${actionButton(t.changeAccount, 'ask-switch-account', 'btn secondary')}${actionButton(t.signOutEllipsis, 'ask-signout', 'btn secondary')}</div>` +
        `<div class="row"><span>${escapeHtml(t.thisDevice)}</span>${actionButton(t.uninstallEllipsis, 'ask-uninstall', 'btn danger', 'trash')}</div>` +
        dialog;
}

function updatesTab() {
    const t = texts();
    const s = store.state;
    return `<div class="row"><span>${escapeHtml(t.version)}</span><strong>${escapeHtml(s.appVersion ?? '—')}</strong></div>` +
        (s.availableUpdate?.version
            ? `<p>${escapeHtml(formatTemplate(t.updateAvailable, { version: s.availableUpdate.version }))}</p><div class="actions">${actionButton(t.updateNow, 'update', 'btn primary', 'download')}</div>`
            : `<p class="muted">${escapeHtml(t.upToDate)}</p>`);
}

function agentsTab() {
    const a = agentsTable(store.state.language);
    return `<p>${escapeHtml(a.hint)}</p>` +
        (agentsUi.pending ? `<p class="muted">${escapeHtml(a.loading)}</p>` : '') +
        (agentsUi.failure ? `<p class="field-error" role="alert">${escapeHtml(agentsUi.failure)}</p>` : '');
}

function supportTab() {
    const ru = store.state.language === 'ru';
    return `<label for="support-draft">${ru ? 'Сообщение' : 'Message'}</label>` +
        `<textarea id="support-draft" data-focus="support-draft" rows="5">${escapeHtml(supportUi.draft)}</textarea>` +
        (supportUi.error ? `<p class="field-error" role="alert">${escapeHtml(errorText(supportUi.error))}</p>` : '') +
        `<div class="actions">${actionButton(ru ? 'Написать в поддержку' : 'Message support', 'support-telegram', 'btn primary', 'chat')}` +
        `${actionButton(ru ? 'Сохранить диагностику' : 'Save diagnostics', 'support-save-logs', 'btn secondary', 'download')}</div>`;
}

function settings() {
    const t = texts();
    const labels = /** @type {Record<string, string>} */ ({
        general: t.general, routing: t.routing, account: t.account, updates: t.updates,
        agents: store.state.language === 'ru' ? 'Агенты' : 'Agents', support: store.state.language === 'ru' ? 'Поддержка' : 'Support',
    });
    const tabs = SETTINGS_TABS.map((tab) =>
        `<button type="button" role="tab" aria-selected="${tab === settingsUi.tab ? 'true' : 'false'}" data-tab="${tab}">${icon(TAB_ICONS[tab])}<span>${escapeHtml(labels[tab])}</span></button>`);
    /** @type {Record<string, () => string>} */
    const panels = { general: generalTab, routing: routingTab, account: accountTab, updates: updatesTab, agents: agentsTab, support: supportTab };
    return `<div class="settings"><nav class="tabs" role="tablist">${tabs.join('')}</nav>` +
        `<section class="panel" role="tabpanel" data-key="tab-${settingsUi.tab}"><h2>${escapeHtml(labels[settingsUi.tab])}</h2>` +
        `${errorAlert()}${panels[settingsUi.tab]()}</section></div>`;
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
    if (surface === 'settings') return settings();
    if (surface === 'welcome') return welcome();
    return popover();
}

/** @param {import('../types').Surface} surface */
export function title(surface) {
    return surface === 'settings' ? `Талво VPN — ${texts().settings}` : 'Талво VPN';
}

export function agentErrorText() {
    return agentsTable(store.state.language).error;
}

export { page, pageBusy };
