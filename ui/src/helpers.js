// Small builders the screens share. Every value from the state or the user goes through
// escapeHtml before it reaches HTML text.

import { store, pageBusy, texts, errorText, hasError } from './store.js';

export { texts, errorText };

const ESCAPES = /** @type {Record<string, string>} */ ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
});

/** @param {unknown} value */
export function escapeHtml(value) {
    if (value === undefined || value === null) return '';
    return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

/**
 * @param {string} text
 * @param {Record<string, unknown>} values
 */
export function formatTemplate(text, values) {
    return text.replace(/\{(\w+)\}/g, (_, name) => {
        const value = Object.hasOwn(values, name) ? values[name] : undefined;
        return value === undefined || value === null ? '' : String(value);
    });
}

/** Line drawings on a 24 × 24 grid, stroked with the current colour. */
const ICONS = /** @type {Record<string, string>} */ ({
    alert: '<path d="M12 3 2.5 20h19L12 3z"/><path d="M12 10v4.5M12 17.5v.01"/>',
    chat: '<path d="M4 5h16v11H9l-5 4V5z"/>',
    check: '<path d="m5 12.5 4.5 4.5L19 7.5"/>',
    chevron: '<path d="m9 6 6 6-6 6"/>',
    download: '<path d="M12 4v11M7 10.5l5 5 5-5M5 20h14"/>',
    // Six broad teeth on a closed rim: at 16 px more teeth, or rays without a rim, read as a sun.
    gear: '<path d="M9.6 5.64 10.3 2.55A9.6 9.6 0 0 1 13.7 2.55L14.4 5.64A6.8 6.8 0 0 1 16.31 6.74L19.33 5.8A9.6 9.6 0 0 1 21.03 8.75' +
        'L18.71 10.9A6.8 6.8 0 0 1 18.71 13.1L21.03 15.25A9.6 9.6 0 0 1 19.33 18.2L16.31 17.26A6.8 6.8 0 0 1 14.4 18.36L13.7 21.45' +
        'A9.6 9.6 0 0 1 10.3 21.45L9.6 18.36A6.8 6.8 0 0 1 7.69 17.26L4.67 18.2A9.6 9.6 0 0 1 2.97 15.25L5.29 13.1A6.8 6.8 0 0 1 5.29 10.9' +
        'L2.97 8.75A9.6 9.6 0 0 1 4.67 5.8L7.69 6.74A6.8 6.8 0 0 1 9.6 5.64Z"/><circle cx="12" cy="12" r="2.8"/>',
    laptop: '<path d="M5 6h14v9H5zM3 18h18"/>',
    pencil: '<path d="M4 20l1-4L16 5l3 3L8 19l-4 1z"/>',
    plus: '<path d="M12 5v14M5 12h14"/>',
    power: '<path d="M12 3v8"/><path d="M7 6.5a7 7 0 1 0 10 0"/>',
    refresh: '<path d="M20 11a8 8 0 1 0-2.3 5.7M20 5v6h-6"/>',
    robot: '<rect x="5" y="8" width="14" height="11" rx="2"/><path d="M12 4v4M9 13v1M15 13v1"/>',
    split: '<path d="M12 21v-7L6 8M12 14l6-6M4 4v4h4M20 4v4h-4"/>',
    ticket: '<path d="M3 7h18v3a2 2 0 0 0 0 4v3H3v-3a2 2 0 0 0 0-4V7z"/><path d="M14 7v10"/>',
    trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>',
    user: '<circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/>',
    x: '<path d="M6 6l12 12M18 6 6 18"/>',
});

export const iconNames = Object.freeze(Object.keys(ICONS));

/**
 * @param {string} name
 * @param {string} [className]
 */
export function icon(name, className = 'i') {
    const body = Object.hasOwn(ICONS, name) ? ICONS[name] : '';
    return `<svg class="${escapeHtml(className)}" viewBox="0 0 24 24" aria-hidden="true" focusable="false" ` +
        `fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;
}

const ALWAYS_ENABLED = new Set(['disconnect', 'cancelSignIn', 'reopenSignIn']);

/** @param {boolean} yes */
const disabledIf = (yes) => (yes ? ' disabled' : '');

/**
 * @param {string} label
 * @param {string} action
 * @param {string} [className]
 * @param {string} [iconName]
 */
export function actionButton(label, action, className = 'btn', iconName) {
    const disabled = pageBusy() && !ALWAYS_ENABLED.has(action);
    return `<button type="button" class="${escapeHtml(className)}" data-action="${escapeHtml(action)}"${disabledIf(disabled)}>` +
        `${iconName ? icon(iconName) : ''}<span>${escapeHtml(label)}</span></button>`;
}

/**
 * @param {string} label
 * @param {string | null | undefined} hint
 * @param {string} key
 * @param {boolean} value
 */
export function switchRow(label, hint, key, value) {
    return `<div class="switch-row"><div class="switch-text"><span>${escapeHtml(label)}</span>` +
        `${hint ? `<small>${escapeHtml(hint)}</small>` : ''}</div>` +
        `<button type="button" class="switch" role="switch" aria-checked="${value ? 'true' : 'false'}" ` +
        `aria-label="${escapeHtml(label)}" data-setting="${escapeHtml(key)}"${disabledIf(pageBusy())}></button></div>`;
}

/**
 * @param {ReadonlyArray<readonly [string, string]>} options value and label pairs
 * @param {string} current
 * @param {string} attribute a data attribute name such as "data-language"
 */
export function segmented(options, current, attribute) {
    const buttons = options.map(([value, label]) =>
        `<button type="button" role="radio" aria-checked="${value === current ? 'true' : 'false'}" ` +
        `${escapeHtml(attribute)}="${escapeHtml(value)}"${disabledIf(pageBusy())}>${escapeHtml(label)}</button>`);
    return `<div class="segmented" role="radiogroup">${buttons.join('')}</div>`;
}

/**
 * @param {string} placeholder
 * @param {{ label: string, action: string }} button
 * @param {string} [fieldLabel]
 * @param {string} [buttonClass]
 */
export function promoField(placeholder, button, fieldLabel, buttonClass = 'btn pro') {
    const label = fieldLabel ?? texts().promoCode;
    return `<div class="promo"><label for="promo-input">${escapeHtml(label)}</label>` +
        `<input id="promo-input" type="text" data-focus="promo" autocomplete="off" spellcheck="false" ` +
        `autocapitalize="characters" maxlength="64" placeholder="${escapeHtml(placeholder)}" ` +
        `value="${escapeHtml(store.promo)}"${disabledIf(pageBusy())}>` +
        `${actionButton(button.label, button.action, buttonClass)}</div>`;
}

/** @param {boolean} contextual */
export function supportLink(contextual) {
    const ru = store.state.language === 'ru';
    const label = contextual ? (ru ? 'Помочь разобраться?' : 'Need a hand?') : (ru ? 'Поддержка' : 'Support');
    return `<button type="button" class="link support-link" data-action="open-support"` +
        `${contextual ? ' data-contextual="true"' : ''}>${icon('chat')}<span>${escapeHtml(label)}</span></button>`;
}

export function errorAlert() {
    if (!hasError()) return '';
    return `<div class="alert" role="alert">${icon('alert')}<div class="alert-body">` +
        `<p>${escapeHtml(errorText(store.state.error))}</p>${supportLink(true)}</div>` +
        `<button type="button" class="icon-btn" data-action="dismiss-error" aria-label="${escapeHtml(texts().dismiss)}">` +
        `${icon('x')}</button></div>`;
}

/** Picture addresses by name; the pictures themselves are bundled assets registered at start. */
export const pictures = /** @type {Record<string, string>} */ (Object.create(null));

/** @param {Record<string, string>} files */
export function registerPictures(files) {
    Object.assign(pictures, files);
}

/**
 * @param {string} name
 * @param {string} [extra]
 */
export function mascot(name, extra = '') {
    if (!Object.hasOwn(pictures, name)) return '';
    const classes = ['mascot', name.endsWith('-head') ? 'head' : '', extra].filter(Boolean).join(' ');
    return `<img class="${escapeHtml(classes)}" src="${escapeHtml(pictures[name])}" alt="" draggable="false">`;
}

/** @param {string} [className] */
export function appIcon(className = 'app-icon') {
    if (!Object.hasOwn(pictures, 'app-icon')) return `<span class="${escapeHtml(className)}" aria-hidden="true"></span>`;
    return `<img class="${escapeHtml(className)}" src="${escapeHtml(pictures['app-icon'])}" alt="" draggable="false">`;
}
