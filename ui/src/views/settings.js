// The settings window: a header, the tab row and the selected tab's rows, with the confirmation sheet
// over them. The Agents and Support tabs are in settings-support.js.

import { store, settingsUi, ruleEditor, rulesLocked, isSignedIn, SETTINGS_TABS } from '../store.js';
import {
    texts, errorText, escapeHtml, formatTemplate, icon, actionButton, switchRow, segmented, promoField, errorAlert,
} from '../helpers.js';
import { coveringRule, defaultDirectRules } from '../domain.js';
import { editorCheck } from '../actions.js';
import { formatDate, formatDaysLeft, daysLeft, formatRelativeDay } from '../format.js';
import { deployment } from '../deployment.js';
import { agentsTab, supportTab } from './settings-support.js';
import { say, row } from './settings-common.js';

/** @typedef {import('../types').RuleInput} RuleInput */
/** @typedef {import('../types').Device} Device */

const MAX_RULES = 128;

const TAB_ICONS = /** @type {Record<string, string>} */ ({
    general: 'gear', routing: 'split', account: 'user', updates: 'refresh', agents: 'robot', support: 'chat',
});

/** @param {boolean} yes */
const disabledIf = (yes) => (yes ? ' disabled' : '');

/** @param {string} tab */
function tabLabel(tab) {
    const t = texts();
    /** @type {Record<string, string>} */
    const labels = {
        general: t.general, routing: t.routing, account: t.account, updates: t.updates,
        agents: say('Agents', 'Агенты'), support: say('Support', 'Поддержка'),
    };
    return labels[tab] ?? '';
}

/**
 * A decorative progress bar.
 * @param {number} percent
 */
function meter(percent) {
    return `<div class="meter" aria-hidden="true"><span style="width: ${Number(percent.toFixed(2))}%"></span></div>`;
}

function generalTab() {
    const t = texts();
    const s = store.state;
    const approval = s.loginApprovalRequired === true
        ? `<div class="note">${icon('alert')}<p>${escapeHtml(t.loginApproval)}</p>` +
          `${actionButton(t.systemSettings, 'openSystemSettings', 'btn secondary')}</div>`
        : '';
    return row(t.startup, switchRow(t.launch, null, 'launchAtLogin', s.launchAtLogin === true) +
            switchRow(t.reconnect, t.reconnectHint, 'autoConnect', s.autoConnect === true) + approval) +
        row(t.language, segmented([['en', 'English'], ['ru', 'Русский']], String(s.language), 'data-language'), 'mid');
}

/**
 * The shop's name for a wildcard rule kept from the older built-in list: the first label of its
 * domain, capitalised.
 * @param {string} pattern
 */
function shopName(pattern) {
    if (!pattern.startsWith('*.')) return null;
    const domain = pattern.slice(2);
    if (!(deployment.legacyMarketplaceDomains ?? []).includes(domain)) return null;
    const label = domain.split('.', 1)[0];
    return label.charAt(0).toUpperCase() + label.slice(1);
}

/** @param {string} pattern */
export function ruleDescription(pattern) {
    if (defaultDirectRules.includes(pattern)) return say('Sites ending in ', 'Все сайты в зоне ') + pattern.slice(1);
    return shopName(pattern) ?? say('Added by you', 'Добавлено вами');
}

/**
 * @param {RuleInput} rule
 * @param {ReadonlyArray<RuleInput>} rules
 * @param {boolean} locked
 */
function ruleRow(rule, rules, locked) {
    const t = texts();
    const id = escapeHtml(rule.id);
    const pattern = escapeHtml(rule.pattern);
    const cover = coveringRule(rule, rules);
    return `<li class="rule" data-key="rule-${id}"><span class="dot${rule.enabled ? '' : ' off'}" aria-hidden="true"></span>` +
        `<div class="rule-text"><span class="pattern" title="${pattern}">${pattern}</span>` +
        `<small>${escapeHtml(ruleDescription(rule.pattern))}</small>` +
        (cover ? `<small class="covered">${escapeHtml(formatTemplate(t.coveredBy, { domain: cover.pattern }))}</small>` : '') +
        `</div><button type="button" class="icon-btn" data-rule-edit="${id}" ` +
        `aria-label="${escapeHtml(`${t.editDomain} ${rule.pattern}`)}"${disabledIf(locked)}>${icon('pencil')}</button>` +
        `<button type="button" class="icon-btn" data-rule-remove="${id}" ` +
        `aria-label="${escapeHtml(`${t.remove} ${rule.pattern}`)}"${disabledIf(locked)}>${icon('trash')}</button>` +
        `<button type="button" class="switch small" role="switch" aria-checked="${rule.enabled ? 'true' : 'false'}" ` +
        `aria-label="${pattern}" data-focus="toggle-${id}" data-rule-toggle="${id}"${disabledIf(locked)}></button></li>`;
}

/** @param {boolean} locked */
function ruleEditorBlock(locked) {
    const t = texts();
    const { preview, error } = editorCheck();
    const canSave = !locked && error === '' && preview !== '';
    return `<div class="editor"><label for="domain-input">${escapeHtml(ruleEditor.id === null ? t.addDomain : t.editDomain)}</label>` +
        `<div class="editor-line"><input id="domain-input" type="text" data-focus="domain" autocomplete="off" ` +
        `autocapitalize="off" spellcheck="false" maxlength="4096" placeholder="*.example.com" ` +
        `aria-describedby="domain-preview" value="${escapeHtml(ruleEditor.input)}"${error ? ' aria-invalid="true"' : ''}>` +
        `<button type="button" class="btn primary" data-action="save-domain"${disabledIf(!canSave)}>${escapeHtml(t.save)}</button>` +
        `<button type="button" class="btn secondary" data-action="cancel-domain">${escapeHtml(t.cancel)}</button></div>` +
        `<p class="help" id="domain-preview">${escapeHtml(preview ? formatTemplate(t.normalizedDomain, { domain: preview }) : t.domainExample)}</p>` +
        (error ? `<p class="field-error" role="alert">${escapeHtml(errorText(error))}</p>` : '') + '</div>';
}

function ruleList() {
    const t = texts();
    const s = store.state;
    const rules = Array.isArray(s.rules) ? s.rules : [];
    const locked = rulesLocked();
    let html = '';
    if (typeof s.rulesNotice === 'string' && s.rulesNotice !== '') {
        const migrated = s.rulesNotice === 'migrated';
        html += `<div class="note" role="status"><p>${escapeHtml(migrated ? t.rulesMigrated : t.rulesInvalid)}</p><div class="actions">` +
            (migrated ? `<button type="button" class="btn secondary" data-action="enable-presets"${disabledIf(locked)}>${escapeHtml(t.enablePresets)}</button>` : '') +
            `<button type="button" class="btn quiet" data-action="dismissRulesNotice"${disabledIf(locked)}>${escapeHtml(t.dismiss)}</button></div></div>`;
    }
    html += rules.length > 0
        ? `<ul class="domain-list">${rules.map((rule) => ruleRow(rule, rules, locked)).join('')}</ul>`
        : `<p class="muted">${escapeHtml(t.noExceptions)}</p>`;
    if (ruleEditor.open) {
        html += ruleEditorBlock(locked);
    } else {
        html += `<button type="button" class="add-row" data-action="add-domain"${disabledIf(locked || rules.length >= MAX_RULES)}>` +
            `${icon('plus')}<span>${escapeHtml(t.addDomain)}</span></button>` +
            `<p class="help">${escapeHtml(t.domainHelp)}</p>` +
            (ruleEditor.error ? `<p class="field-error" role="alert">${escapeHtml(errorText(ruleEditor.error))}</p>` : '');
    }
    if (s.rulesPending === true) {
        html += `<div class="note pending"><p>${escapeHtml(t.pendingRulesHint)}</p>` +
            `<button type="button" class="btn secondary" data-action="retry-rules"${disabledIf(locked)}>${escapeHtml(t.retry)}</button></div>`;
    }
    return html;
}

function routingTab() {
    const t = texts();
    const s = store.state;
    let hint = t.filteringOff;
    if (s.rulesPending === true) hint = t.rulesPending;
    else if (s.filteringEnabled === true) hint = t.filteringOnHint;
    else if (s.phase === 'connected') hint = t.filteringOffHint;
    const filtering = `<div class="switch-row"><div class="switch-text">` +
        `<span>${escapeHtml(say('Listed sites open directly', 'Сайты из списка открываются напрямую'))}</span>` +
        `<small>${escapeHtml(hint)}</small></div>` +
        `<button type="button" class="switch" role="switch" aria-checked="${s.filteringEnabled === true ? 'true' : 'false'}" ` +
        `aria-label="${escapeHtml(t.domainFiltering)}" data-focus="filtering" data-action="toggle-filtering"${disabledIf(rulesLocked())}></button></div>`;
    const throughVpn = `<p class="vpn-line">${escapeHtml(say('AI services and the rest of the internet', 'AI-сервисы и остальной интернет'))}` +
        ` <small class="muted">${escapeHtml(t.location)}</small></p>`;
    return '<div class="routing-form">' + row(t.filtering, filtering) + row(`${t.throughVpn}:`, throughVpn, 'at-list') +
        row(t.domainExceptions, ruleList(), 'at-list') + '</div>';
}

/** @param {string} [name] */
function avatar(name) {
    const letter = name ? [...name][0].toUpperCase() : '';
    return `<span class="avatar" aria-hidden="true">${letter ? escapeHtml(letter) : icon('user')}</span>`;
}

function accessRow() {
    const t = texts();
    const s = store.state;
    let status = `<span>${escapeHtml(t.noAccess)}</span>`;
    let bar = '';
    if (s.access === 'active' && typeof s.grantExpiresAt === 'number') {
        const days = daysLeft(s.grantExpiresAt);
        status = `<span>${escapeHtml(formatTemplate(t.until, { date: formatDate(s.grantExpiresAt, s.language, true) }))}</span>` +
            `<span class="tag">${escapeHtml(formatDaysLeft(days, s.language))}</span>`;
        bar = meter(Math.max(3, Math.min(100, (days / 30) * 100)));
    } else if (s.access === 'active') {
        status = `<span>${escapeHtml(t.accessActive)}</span><span class="tag">${escapeHtml(t.noEndDate)}</span>`;
    }
    const promo = settingsUi.promoOpen
        ? promoField(t.promoCode, { label: t.activate, action: 'redeemPromo' })
        : `<div class="actions">${actionButton(t.enterPromo, 'open-promo', 'btn quiet', 'ticket')}` +
          `${actionButton(t.plans, 'openBilling', 'btn quiet')}</div>`;
    return row(t.access, `<div class="access-line">${status}</div>${bar}${promo}`, 'badged');
}

/** @param {Device} device */
function deviceStatus(device) {
    const t = texts();
    const s = store.state;
    if (device.current === true && s.phase === 'connected') return t.connectedNow;
    if (device.status !== 'revoked' && device.enforcement === 'pending') return t.waitingGateway;
    if (typeof device.lastHandshakeAt === 'number') {
        const when = formatRelativeDay(device.lastHandshakeAt, s.language, { today: t.today, yesterday: t.yesterday });
        return formatTemplate(t.lastSeen, { when });
    }
    return t.notSeen;
}

/** @param {Device} device */
function deviceRow(device) {
    const t = texts();
    const name = typeof device.name === 'string' && device.name !== '' ? device.name : '—';
    let side;
    if (device.current === true) side = `<span class="tag">${escapeHtml(t.thisDeviceTag)}</span>`;
    else if (device.status === 'revoked') side = `<span class="tag warn">${escapeHtml(t.removing)}</span>`;
    else {
        side = `<button type="button" class="btn quiet" data-confirm="${escapeHtml(device.id)}" ` +
            `aria-label="${escapeHtml(`${t.remove} ${name}`)}">${escapeHtml(t.remove)}</button>`;
    }
    return `<li class="device" data-key="device-${escapeHtml(device.id)}">${icon('laptop')}` +
        `<div class="device-text"><strong>${escapeHtml(name)}</strong><small>${escapeHtml(deviceStatus(device))}</small></div>${side}</li>`;
}

function devicesRow() {
    const t = texts();
    const s = store.state;
    const all = Array.isArray(s.devices) ? s.devices : [];
    // A removal stays listed until the gateway has applied it; applied removals are gone.
    const shown = all.filter((d) => d.status !== 'revoked' || d.enforcement === 'pending');
    let body = shown.length > 0
        ? `<ul class="device-list">${shown.map(deviceRow).join('')}</ul>`
        : `<p class="muted">${escapeHtml(t.noDevices)}</p>`;
    if (typeof s.deviceLimit === 'number') {
        const used = all.filter((d) => d.status !== 'revoked').length;
        const hint = formatTemplate(t.devicesHint, { used, limit: s.deviceLimit });
        body += `<p class="help">${escapeHtml(used >= s.deviceLimit ? `${hint} ${t.devicesFullHint}` : hint)}</p>`;
    }
    return row(t.devices, body, 'at-list');
}

function accountTab() {
    const t = texts();
    const s = store.state;
    if (s.phase === 'signingIn') {
        return row(t.signedInAs, `<p>${escapeHtml(t.signingInHint)}</p><div class="actions">` +
            `${actionButton(t.retry, 'reopenSignIn', 'btn secondary')}${actionButton(t.cancel, 'cancelSignIn', 'btn secondary')}</div>`);
    }
    if (!isSignedIn()) {
        return row(t.signedInAs, `<div class="profile-line">${avatar()}<strong>${escapeHtml(t.notSignedIn)}</strong>` +
            `${actionButton(t.signIn, 'signIn', 'btn primary')}</div>`, 'center');
    }
    const name = String(s.username);
    const profile = `<div class="profile-line">${avatar(name)}<div class="who"><strong>${escapeHtml(name)}</strong>` +
        `<small>${escapeHtml(t.authAccount)}</small></div><div class="actions">` +
        `${actionButton(t.changeAccount, 'ask-switch-account', 'btn secondary')}${actionButton(t.signOutEllipsis, 'ask-signout', 'btn quiet')}</div></div>`;
    return row(t.signedInAs, profile, 'profile') + accessRow() + devicesRow();
}

function updatesTab() {
    const t = texts();
    const s = store.state;
    const available = s.availableUpdate && typeof s.availableUpdate === 'object' ? s.availableUpdate : null;
    let status = `<p>${escapeHtml(t.notChecked)}</p>`;
    if (available) {
        status = `<p>${escapeHtml(formatTemplate(t.updateAvailable, { version: available.version }))}.</p>`;
    } else if (typeof s.updateCheckedAt === 'number') {
        const when = formatRelativeDay(s.updateCheckedAt, s.language, { today: t.today, yesterday: t.yesterday });
        status = `<p>${escapeHtml(t.upToDate)} <span class="muted">${escapeHtml(formatTemplate(t.lastChecked, { when }))}</span></p>`;
    }
    const flow = `<p class="help">${escapeHtml(t.updateFlow)}</p>`;
    let control;
    if ((s.phase === 'updating' || s.phase === 'restarting') && s.updateProgress) {
        control = meter(Math.max(4, Math.min(100, Number(s.updateProgress.percent) || 0))) + flow;
    } else if (available) {
        control = `<div class="actions">${actionButton(t.updateNow, 'update', 'btn primary')}</div>${flow}`;
    } else {
        control = `<div class="actions">${actionButton(t.updateNow, 'update', 'btn quiet', 'refresh')}</div>`;
    }
    const version = typeof s.appVersion === 'string' && s.appVersion !== '' ? s.appVersion : '—';
    return row(t.version, `<p>${escapeHtml(`${t.appName} ${version}`)}</p>`) +
        row(t.updateStatus, status + control) +
        row(t.thisDevice, actionButton(t.uninstallEllipsis, 'ask-uninstall', 'btn danger', 'trash'), 'mid');
}

function confirmationSheet() {
    const confirmation = settingsUi.confirmation;
    if (confirmation === null) return '';
    const t = texts();
    /** @type {Record<string, [string, string, string]>} */
    const kinds = {
        switchAccount: [t.confirmSwitchAccount, t.changeAccount, 'primary'],
        signOut: [t.confirmSignOut, t.signOut, 'danger'],
        uninstall: [t.confirmUninstall, t.uninstall, 'danger'],
    };
    // Any other value is the id of a device to remove.
    const [text, label, style] = Object.hasOwn(kinds, confirmation) ? kinds[confirmation] : [t.confirmRemove, t.removeDevice, 'danger'];
    return '<div class="backdrop" data-key="confirmation"><div class="sheet" role="alertdialog" aria-modal="true" aria-labelledby="confirm-text">' +
        `<p id="confirm-text">${escapeHtml(text)}</p><div class="actions">${actionButton(t.cancel, 'cancel-confirm', 'btn secondary')}` +
        `${actionButton(label, 'confirm', `btn ${style}`)}</div></div></div>`;
}

/** @type {Record<string, () => string>} */
const TABS = {
    general: generalTab, routing: routingTab, account: accountTab, updates: updatesTab, agents: agentsTab, support: supportTab,
};

export function settingsView() {
    const selected = Object.hasOwn(TABS, settingsUi.tab) ? settingsUi.tab : 'general';
    const tabs = SETTINGS_TABS.map((tab) => {
        const chosen = tab === selected;
        return `<button type="button" class="tab${chosen ? ' sel' : ''}" data-tab="${tab}" aria-pressed="${chosen ? 'true' : 'false'}">` +
            `${icon(TAB_ICONS[tab])}<span>${escapeHtml(tabLabel(tab))}</span></button>`;
    });
    return '<div class="settings">' +
        `<header class="settings-head" data-drag-region><h1>${escapeHtml(tabLabel(selected))}</h1></header>` +
        `<nav class="tabs" data-drag-region>${tabs.join('')}</nav>` +
        `<main class="tab-body tab-${selected}" data-key="tab-${selected}">${selected === 'support' ? '' : errorAlert()}${TABS[selected]()}</main>` +
        confirmationSheet() + '</div>';
}

export function settingsTitle() {
    return `Талво VPN — ${texts().settings}`;
}
