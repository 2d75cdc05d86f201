// The Agents and Support tabs of the settings window. Apart from the agents table, their texts are
// the window's own and are written here in both languages.

import { store, agentsUi, supportUi } from '../store.js';
import { escapeHtml, icon, pictures } from '../helpers.js';
import { agentsTable } from '../texts.js';
import { deployment } from '../deployment.js';
import { supportHandle } from '../support.js';
import { say, row } from './settings-common.js';

/** @typedef {import('../types').SkillStatus} SkillStatus */

const INSTALLED = new Set(['installed', 'update_available']);
const EXTERNAL = new Set(['external', 'external_or_modified']);

export function agentErrorText() {
    return agentsTable(store.state.language).error;
}

/**
 * @param {string} target
 * @param {'install' | 'remove'} operation
 * @param {string} label
 */
function agentButton(target, operation, label) {
    return `<button type="button" class="btn" data-agent-target="${escapeHtml(target)}" data-agent-operation="${operation}"` +
        `${agentsUi.pending ? ' disabled' : ''}>${escapeHtml(label)}</button>`;
}

/** @param {SkillStatus} skill */
function skillRow(skill) {
    const a = agentsTable(store.state.language);
    const { target, status } = skill;
    let tag = '';
    if (INSTALLED.has(status)) tag = `<span class="tag ok">${escapeHtml(a.installed)}</span>`;
    else if (EXTERNAL.has(status)) tag = `<span class="tag">${escapeHtml(a.manual)}</span>`;
    let controls = '';
    // A skill someone else installed or edited is theirs: no buttons.
    if (status === 'update_available') controls = agentButton(target, 'install', a.update) + agentButton(target, 'remove', a.remove);
    else if (status === 'installed') controls = agentButton(target, 'remove', a.remove);
    else if (!EXTERNAL.has(status)) controls = agentButton(target, 'install', a.install);
    return `<div class="skill" data-key="skill-${escapeHtml(target)}"><div class="skill-name">` +
        `<strong>${target === 'codex' ? 'Codex' : 'Claude'}</strong>${tag}</div>` +
        `<div class="skill-actions">${controls}</div></div>`;
}

/**
 * A path that wraps only after its separators: each piece stays whole, so a file name is never
 * split across lines.
 * @param {unknown} path
 */
function pathHtml(path) {
    const pieces = String(path ?? '').match(/[^\\/]*(?:[\\/]|$)/g) ?? [];
    return pieces.filter((piece) => piece !== '').map((piece) => `<span>${escapeHtml(piece)}</span>`).join('<wbr>');
}

export function agentsTab() {
    const a = agentsTable(store.state.language);
    const status = agentsUi.integration;
    const loading = `<p class="muted">${escapeHtml(a.loading)}</p>`;
    const cli = status
        ? `<code title="${escapeHtml(status.executable)}">${pathHtml(status.executable)}</code>` +
          (status.cliInstalled ? agentButton('cli', 'remove', a.remove) : agentButton('cli', 'install', a.install))
        : loading;
    const skills = status ? status.skills.map(skillRow).join('') : loading;
    const failure = agentsUi.failure
        ? `<div class="alert" role="alert">${icon('alert')}<p>${escapeHtml(agentsUi.failure)}</p></div>`
        : '';
    return row(a.cli, `<div class="cli-line">${cli}</div>`, 'center') +
        row(a.skills, `<p class="help">${escapeHtml(a.hint)}</p>${skills}${failure}`);
}

/** The chat link as the QR alternative text gives it: without its scheme. */
function linkWithoutScheme() {
    return deployment.supportLink.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
}

function copied() {
    return say('Copied', 'Скопировано');
}

/** The same sentence for every support failure: the handle always leads to a person. */
export function supportErrorText() {
    const handle = supportHandle();
    return say(`That didn’t work. Try again, or find our bot ${handle} in Telegram.`,
        `Не получилось. Попробуйте ещё раз или найдите нашего бота ${handle} в Telegram.`);
}

function openInTelegram() {
    return `${escapeHtml(say('Open in Telegram', 'Открыть в Telegram'))} ↗`;
}

function contactCard() {
    const handle = supportHandle();
    const handleCopied = supportUi.copied === 'support-copy-handle';
    const handleLabel = handleCopied ? copied() : say('Copy bot username', 'Скопировать адрес бота');
    // The bundled picture is registered at start; the unit tests run without it.
    const picture = Object.hasOwn(pictures, 'support-qr') ? ` src="${escapeHtml(pictures['support-qr'])}"` : '';
    const arrow = '<svg class="hand-arrow" viewBox="0 0 40 24" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" ' +
        'stroke-width="1.6" stroke-linecap="round"><path d="M3 4c10 1 22 5 30 15"/><path d="M26 18l7 1 1-7"/></svg>';
    let html = '<section class="card contact"><div class="qr-side">' +
        `<p class="hand">${escapeHtml(say('On your phone — here', 'С телефона — сюда'))}${arrow}</p>` +
        `<img class="qr"${picture} width="148" height="148" ` +
        `alt="${escapeHtml(say('QR code: ', 'QR-код: ') + linkWithoutScheme())}" draggable="false"></div>` +
        `<div class="contact-main"><h2>${say('Talk to us', 'Напишите нам')}<br>${say('on Telegram', 'в Telegram')}</h2>` +
        `<button type="button" class="btn primary" data-action="support-telegram">${openInTelegram()}</button>` +
        `<button type="button" class="handle" data-action="support-copy-handle" data-copied="${handleCopied ? 'true' : 'false'}" ` +
        `title="${escapeHtml(handleLabel)}" aria-label="${escapeHtml(`${handleLabel}: ${handle}`)}">` +
        `<span class="handle-label">${escapeHtml(handleLabel)}</span><span class="handle-text">${escapeHtml(handle)}</span>` +
        (handleCopied ? `<span class="handle-copied">${icon('check')}${escapeHtml(copied())}</span>` : '') + '</button>' +
        `<span class="visually-hidden" role="status">${supportUi.copied ? escapeHtml(copied()) : ''}</span></div>`;
    if (supportUi.contextual) {
        const draftCopied = supportUi.copied === 'support-copy-draft';
        html += `<div class="draft"><label for="support-draft">${escapeHtml(say('Message for support', 'Сообщение для поддержки'))}</label>` +
            `<textarea id="support-draft" data-focus="support-draft" rows="4" maxlength="1500">${escapeHtml(supportUi.draft)}</textarea>` +
            `<button type="button" class="link" data-action="support-copy-draft">` +
            `${draftCopied ? icon('check') : ''}<span>${escapeHtml(draftCopied ? copied() : say('Copy message', 'Скопировать сообщение'))}</span></button></div>`;
    }
    if (supportUi.error) html += `<div class="alert" role="alert">${icon('alert')}<p>${escapeHtml(supportErrorText())}</p></div>`;
    return `${html}</section>`;
}

/** @type {Record<string, [[string, string], [string, string]]>} */
const RESULTS = {
    saving: [['Saving diagnostics…', 'Сохраняем диагностику…'], ['Choose where to save the ZIP file.', 'Выберите, куда сохранить ZIP-файл.']],
    saved: [['Logs saved', 'Логи сохранены'],
        ['Attach the ZIP file in the Telegram chat with support.', 'Приложите ZIP-файл в чате с поддержкой в Telegram.']],
    partial: [['Diagnostics partially saved', 'Диагностика сохранена частично'],
        ['Some logs were unavailable or shortened. Send the ZIP anyway — it records what is missing.',
            'Некоторые логи недоступны или сокращены. Всё равно отправьте ZIP — в нём отмечено, чего не хватает.']],
    failed: [['Couldn’t save the file', 'Не удалось сохранить файл'],
        ['Try again and choose another folder. Check that there is space on the disk.',
            'Попробуйте ещё раз и выберите другую папку. Проверьте свободное место на диске.']],
};

function diagnosticsCard() {
    const state = supportUi.exportState;
    const saving = state === 'saving';
    const failed = state === 'failed';
    const done = state === 'saved' || state === 'partial';
    let label = say('Save diagnostic logs…', 'Сохранить логи…');
    if (saving) label = say('Saving…', 'Сохраняем…');
    else if (failed) label = say('Try again…', 'Повторить…');
    let result = '';
    if (Object.hasOwn(RESULTS, state)) {
        const [[titleEn, titleRu], [sentenceEn, sentenceRu]] = RESULTS[state];
        result = icon(failed ? 'alert' : done ? 'check' : 'download') +
            `<p><strong>${escapeHtml(say(titleEn, titleRu))}</strong> ${escapeHtml(say(sentenceEn, sentenceRu))}` +
            (done ? ` <button type="button" class="link" data-action="support-telegram">${openInTelegram()}</button>` : '') + '</p>';
    }
    // While saving the button only reads as disabled: the save itself ignores a second click.
    return `<section class="card diagnostics" data-key="diagnostic-card">${icon('download', 'i glyph')}` +
        `<h2>${escapeHtml(say('Diagnostic logs', 'Логи для поддержки'))}</h2>` +
        `<p class="help">${escapeHtml(say('A ZIP file to attach in the support chat.', 'ZIP-файл для чата с поддержкой.'))}</p>` +
        `<button type="button" class="btn secondary" data-action="support-save-logs"${saving ? ' aria-disabled="true"' : ''}>${escapeHtml(label)}</button>` +
        `<div class="result ${escapeHtml(state)}" data-key="diagnostic-result" role="${failed ? 'alert' : 'status'}" ` +
        `aria-live="${failed ? 'assertive' : 'polite'}">${result}</div></section>`;
}

export function supportTab() {
    return `<div class="support">${contactCard()}${diagnosticsCard()}</div>`;
}
