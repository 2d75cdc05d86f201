// The product-analytics front that every page carries: it fetches the configuration and holds what
// the page records meanwhile. The client itself (analytics.js) loads only once a configuration
// turns collection on, so a page where analytics stay off never carries or runs it.

import { deployment } from './deployment.js';
import { isNative } from './native.js';
import { analytics } from './store.js';

export const ALLOWED_EVENTS = new Set([
    '$pageview', '$pageleave', 'interaction performed', 'screen viewed', 'application opened',
    'application backgrounded', 'desktop action completed', 'desktop state changed', 'client error observed',
    'download clicked', 'support opened', 'sign in started', 'sign in completed', 'sign out completed',
]);

export const PRE_CONFIGURATION_LIMIT = 30;
export const CONFIGURATION_TIMEOUT_MS = 5000;
/** Events that count as interactions when they reach one of these controls. */
export const INTERACTIONS = ['click', 'submit', 'change'];
const CONTROLS = 'button, form, input, select, textarea, a';

/**
 * @typedef {{ enabled: boolean, service: string, kind: string, component: string,
 *             configurationURL: string, preference: string }} StartOptions
 * @typedef {{ enabled: boolean, token: string | null, host: string, environment: string }} Configuration
 */

/** @returns {StartOptions} */
export function pageAnalyticsOptions() {
    return {
        enabled: true,
        service: 'vpn',
        kind: 'product',
        component: 'desktop',
        configurationURL: `${deployment.apiBase.replace(/\/$/, '')}/analytics/config`,
        preference: 'automatic',
    };
}

/** Do Not Track and Global Privacy Control stop collection entirely. @param {Window} win */
export function privacyAllows(win) {
    const nav = /** @type {Navigator & { globalPrivacyControl?: boolean }} */ (win.navigator);
    return !(nav?.doNotTrack === '1' || nav?.globalPrivacyControl === true);
}

/**
 * A request that gives up after `timeout`; its outcome is the response (or what `read` makes of
 * it), or null.
 * @param {Window} win
 * @param {string} url
 * @param {RequestInit} init
 * @param {number} timeout
 * @param {(response: Response) => Promise<unknown>} [read]
 */
export async function requestWithin(win, url, init, timeout, read) {
    if (typeof win.fetch !== 'function') return null;
    const controller = new AbortController();
    const timer = win.setTimeout(() => controller.abort(), timeout);
    try {
        const response = await win.fetch(url, { ...init, credentials: 'omit', signal: controller.signal });
        if (!response.ok) return null;
        return read ? await read(response) : response;
    } catch {
        return null;
    } finally {
        win.clearTimeout(timer);
    }
}

/**
 * The configuration in a reply, or null when there is none the page may use.
 * @param {unknown} body
 * @returns {Configuration | null}
 */
export function readConfiguration(body) {
    const expectedHost = deployment.analyticsHost;
    if (!body || typeof body !== 'object' || Array.isArray(body)) return null;
    const record = /** @type {Record<string, unknown>} */ (body);
    const host = record.host;
    // Batches go only where the build expects them: another host counts as no configuration.
    if (host !== undefined && host !== null && host !== '' && host !== expectedHost) return null;
    return {
        enabled: record.enabled === true,
        token: typeof record.token === 'string' && record.token !== '' ? record.token : null,
        host: typeof host === 'string' && host !== '' ? host : expectedHost,
        environment: typeof record.environment === 'string' ? record.environment : 'production',
    };
}

/**
 * Starts the page's analytics, only inside the shell: until the configuration arrives, the store's
 * events and the page's interactions wait here (at most 30); a configuration that turns collection
 * on loads the client and hands them over, anything else drops them.
 * @param {Window & typeof globalThis} [win]
 * @param {() => Promise<typeof import('./analytics.js')>} [load]
 * @returns {boolean} whether it started
 */
export function startPageAnalytics(win = /** @type {Window & typeof globalThis} */ (globalThis.window), load = () => import('./analytics.js')) {
    if (!isNative()) return false;
    /** @type {Array<[string, Record<string, unknown>]>} */
    const early = [];
    /** @param {string} name @param {unknown} properties */
    const hold = (name, properties) => {
        if (!privacyAllows(win) || !ALLOWED_EVENTS.has(name) || early.length >= PRE_CONFIGURATION_LIMIT) return;
        early.push([name, properties && typeof properties === 'object' ? { .../** @type {object} */ (properties) } : {}]);
    };
    /** @param {Event} event */
    const onInteraction = (event) => {
        const target = /** @type {Element | null} */ (event.target);
        const control = typeof target?.closest === 'function' ? target.closest(CONTROLS) : null;
        if (control) hold('interaction performed', { operation: event.type, control: control.tagName.toLowerCase() });
    };
    const stopHolding = () => {
        for (const type of INTERACTIONS) win.document.removeEventListener(type, onInteraction, true);
    };
    // Capture on the document, so the page's own handlers cannot hide an interaction.
    for (const type of INTERACTIONS) win.document.addEventListener(type, onInteraction, true);
    analytics.track = hold;

    const options = pageAnalyticsOptions();
    void requestWithin(win, options.configurationURL, {}, CONFIGURATION_TIMEOUT_MS, (response) => response.json())
        .then(async (body) => {
            const configuration = readConfiguration(body);
            if (!configuration || !configuration.enabled) {
                stopHolding();
                early.length = 0;
                analytics.track = () => {};
                if (configuration) win.dispatchEvent(new win.Event('analytics-configured'));
                return;
            }
            const client = await load();
            // The client records from here on; what waited is handed over in its order.
            client.startAnalytics(options, body);
            stopHolding();
            for (const [name, properties] of early.splice(0)) client.recordEvent(name, properties);
            analytics.track = client.recordEvent;
        });
    return true;
}
