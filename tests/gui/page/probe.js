// A test-only module packed beside the page (never into the product): the page's own store and
// domain checks, reachable from a test inside the real web engine and the real bridge.
import { sendOperation, store, page } from '../../../ui/src/store.js';
import { normalizeDomainPattern } from '../../../ui/src/domain.js';

/**
 * Sends a host operation through this copy of the store and returns the error it shows.
 * @param {string} operation
 * @param {Record<string, unknown>} fields
 */
export async function errorAfter(operation, fields) {
    page.native = true;
    store.state = { ...store.state, revision: 1, phase: 'disconnected', error: null };
    await sendOperation(operation, fields);
    return store.state.error ?? null;
}

/** @param {string[]} inputs */
export function normalizeAll(inputs) {
    return inputs.map((input) => {
        const result = normalizeDomainPattern(input);
        return result.ok ? result.pattern : result.error;
    });
}
