// Reports of the page's own health to the shell's journal, with an error budget per heartbeat so a
// failing loop cannot flood it.

import { invoke } from './native.js';

const BUDGET = 20;
const HEARTBEAT_MS = 60_000;

/**
 * @param {string} event
 * @param {Record<string, unknown>} [fields]
 */
export function reportUiEvent(event, fields = {}) {
    invoke('diagnostic_ui_event', { event, ...fields }).catch(() => {});
}

/** @param {unknown} address */
function assetOf(address) {
    if (typeof address !== 'string' || address === '') return null;
    return address.split('/').pop() || null;
}

/** @param {unknown} value */
function position(value) {
    return Number.isInteger(value) && /** @type {number} */ (value) >= 0 ? value : null;
}

/**
 * @param {Window} win
 * @returns {{ stop(): void }}
 */
export function startHealthReports(win) {
    let errors = 0;
    const spend = () => errors++ < BUDGET;
    // The capture phase also sees load failures of pictures and other resources, which do not bubble.
    const onError = (/** @type {Event} */ event) => {
        if (!spend()) return;
        if (event.target && event.target !== win) {
            reportUiEvent('resourceError');
            return;
        }
        const error = /** @type {ErrorEvent} */ (event);
        reportUiEvent('jsError', { asset: assetOf(error.filename), line: position(error.lineno), column: position(error.colno) });
    };
    const onRejection = () => {
        if (spend()) reportUiEvent('unhandledRejection');
    };
    win.addEventListener('error', onError, true);
    win.addEventListener('unhandledrejection', onRejection);
    win.requestAnimationFrame(() => reportUiEvent('uiReady'));
    const timer = win.setInterval(() => {
        errors = 0;
        reportUiEvent('heartbeat');
    }, HEARTBEAT_MS);
    return {
        stop() {
            win.removeEventListener('error', onError, true);
            win.removeEventListener('unhandledrejection', onRejection);
            win.clearInterval(timer);
        },
    };
}
