// The page's only road to the shell: `window.native`, which the shell's framework injects at document
// start. Without it the page runs as a design preview and calls nothing.

/** @typedef {import('./types').NativeBridge} NativeBridge */

/** @returns {NativeBridge | null} */
function bridge() {
    return globalThis.window?.native ?? null;
}

export function isNative() {
    return bridge() !== null;
}

/**
 * The shell rejects a command with an `Error` whose message is the failure code; callers compare
 * codes, so they get the text. Anything else passes as it is.
 * @param {unknown} reason
 * @returns {unknown}
 */
function rejectionText(reason) {
    if (reason && typeof reason === 'object' && typeof (/** @type {any} */ (reason).message) === 'string') {
        return /** @type {Error} */ (reason).message;
    }
    return reason;
}

/**
 * Invokes a native command; a synchronous throw of the bridge becomes a rejection like any other,
 * and every rejection carries the code text.
 * @param {string} command
 * @param {Record<string, unknown>} [args]
 * @returns {Promise<unknown>}
 */
export function invoke(command, args = {}) {
    const native = bridge();
    if (!native) return Promise.reject('unavailable');
    return new Promise((resolve) => resolve(native.invoke(command, args)))
        .catch((reason) => Promise.reject(rejectionText(reason)));
}

/**
 * @param {string} event
 * @param {(payload: unknown) => void} handler
 */
export function listen(event, handler) {
    const native = bridge();
    if (native) native.listen(event, handler);
}

/** @returns {string | null} */
export function windowLabel() {
    return bridge()?.label ?? null;
}

/**
 * @param {string} title
 * @returns {Promise<unknown>}
 */
export function setTitle(title) {
    const native = bridge();
    if (!native) return Promise.resolve(null);
    return new Promise((resolve, reject) => {
        Promise.resolve(native.setTitle(title)).then(resolve, reject);
    });
}
