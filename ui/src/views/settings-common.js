// Pieces the settings tabs share.

import { store } from '../store.js';
import { escapeHtml } from '../helpers.js';

/**
 * A text the settings window carries itself rather than in the text tables.
 * @param {string} english
 * @param {string} russian
 */
export function say(english, russian) {
    return store.state.language === 'ru' ? russian : english;
}

/**
 * One row of a tab: a label cell, whose modifier the style sheet uses to line it up with the
 * content, and the content cell.
 * @param {string} label
 * @param {string} body HTML
 * @param {'top' | 'mid' | 'center' | 'profile' | 'badged' | 'at-list'} [modifier]
 */
export function row(label, body, modifier = 'top') {
    return `<div class="srow"><div class="srow-label ${modifier}">${escapeHtml(label)}</div>` +
        `<div class="srow-body">${body}</div></div>`;
}
