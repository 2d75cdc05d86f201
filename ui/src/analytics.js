// Product analytics: anonymous usage events, sent in batches to the ingestion host that a
// configuration fetched from the API names. Without a configuration that enables it, nothing is
// sent; Do Not Track and Global Privacy Control stop it entirely. The page loads this client only
// once its configuration is on (analytics-gate.js).

import { deployment } from './deployment.js';
import {
    ALLOWED_EVENTS, PRE_CONFIGURATION_LIMIT, CONFIGURATION_TIMEOUT_MS, INTERACTIONS, pageAnalyticsOptions,
    privacyAllows, readConfiguration, requestWithin,
} from './analytics-gate.js';

export { ALLOWED_EVENTS, PRE_CONFIGURATION_LIMIT, CONFIGURATION_TIMEOUT_MS, pageAnalyticsOptions };

const ALLOWED_KEYS = new Set([
    'route_key', 'control', 'surface', 'operation', 'entity', 'outcome', 'phase', 'platform', 'guest', 'count',
    'duration_ms', 'version',
]);

/** Text values that may leave the page; anything else is dropped, so no free text ever does. */
const ALLOWED_WORDS = new Set([
    'a', 'button', 'form', 'input', 'select', 'textarea', 'click', 'submit', 'change', 'success', 'failure',
    'cancelled', 'foreground', 'background', 'ios', 'windows', 'macos', 'main', 'settings', 'welcome', 'connect',
    'disconnect', 'signIn', 'signOut', 'redeemPromo', 'update', 'rules', 'filtering', 'autoConnect',
    'launchAtLogin', 'language', 'theme', 'cancelSignIn', 'reopenSignIn', 'dismiss-error', 'loading',
    'signedOut', 'signingIn', 'access', 'setup', 'disconnected', 'connecting', 'connected', 'disconnecting',
    'updating', 'restarting', 'uninstalled',
]);

/** Route segments kept as they are; every other one becomes ":id". */
const ROUTE_WORDS = new Set([
    'settings', 'account', 'login', 'callback', 'support', 'privacy', 'terms', 'billing', 'promos', 'redeem',
    'en', 'ru', 'de', 'fr', 'es', 'pt', 'zh',
]);

export const STORAGE_KEY = 'product-analytics-id';
export const QUEUE_LIMIT = 200;
export const BATCH_SIZE = 20;
export const FLUSH_INTERVAL_MS = 5000;
export const BATCH_TIMEOUT_MS = 3000;
const MAX_NUMBER = 1_000_000;
const ROUTE_LIMIT = 160;

/**
 * @typedef {import('./analytics-gate.js').StartOptions} StartOptions
 * @typedef {import('./analytics-gate.js').Configuration} Configuration
 * @typedef {{ event: string, timestamp: string, properties: Record<string, unknown> }} PreparedEvent
 */

/**
 * The page path with every segment that could carry an identifier replaced.
 * @param {string} pathname
 */
export function normalizeRoute(pathname) {
    const route = pathname
        .split('/')
        .map((segment) => (segment === '' || ROUTE_WORDS.has(segment) ? segment : ':id'))
        .join('/')
        .slice(0, ROUTE_LIMIT);
    return route === '' ? '/' : route;
}

/**
 * A caller's properties reduced to the allowed keys and values; `route_key` is always the page's.
 * @param {unknown} properties
 */
export function filterProperties(properties) {
    /** @type {Record<string, unknown>} */
    const kept = {};
    if (!properties || typeof properties !== 'object') return kept;
    for (const [key, value] of Object.entries(properties)) {
        if (!ALLOWED_KEYS.has(key) || key === 'route_key') continue;
        if (typeof value === 'boolean') kept[key] = value;
        else if (typeof value === 'number' && Number.isFinite(value)) kept[key] = Math.min(MAX_NUMBER, Math.max(0, value));
        else if (typeof value === 'string' && ALLOWED_WORDS.has(value)) kept[key] = value;
    }
    return kept;
}

/**
 * One client per page. Everything outside the page's own logic comes from `win`: fetch, timers,
 * storage, privacy signals, the document and the address.
 * @param {Window & typeof globalThis} win
 */
export function createAnalyticsClient(win) {
    const expectedHost = deployment.analyticsHost;
    const siteUrl = `https://${deployment.websiteHost}/desktop`;
    let started = false;
    /** @type {Configuration | null} */
    let configuration = null;
    /** @type {Record<string, string>} */
    let base = {};
    let distinctId = '';
    let sessionId = '';
    /** @type {Array<[string, unknown]>} */
    const early = [];
    /** @type {PreparedEvent[]} */
    const queue = [];
    let inFlight = false;

    const allowed = () => privacyAllows(win);

    /** A version-4 UUID, or 32 hex digits where the page has no random-UUID function. */
    function newId() {
        const crypto = win.crypto;
        if (typeof crypto?.randomUUID === 'function') return crypto.randomUUID();
        const bytes = crypto.getRandomValues(new Uint8Array(16));
        return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
    }

    /** @param {string} key */
    function storageGet(key) {
        try {
            return win.localStorage?.getItem(key) ?? null;
        } catch {
            return null;
        }
    }

    /** @param {string} key @param {string} value */
    function storageSet(key, value) {
        try {
            win.localStorage?.setItem(key, value);
        } catch {
            // Without storage the id lasts for this page only.
        }
    }

    /**
     * @param {string} url
     * @param {RequestInit} init
     * @param {number} timeout
     * @param {(response: Response) => Promise<unknown>} [read]
     */
    const request = (url, init, timeout, read) => requestWithin(win, url, init, timeout, read);

    /** @param {Configuration | null} accepted */
    function configure(accepted) {
        if (!accepted) {
            early.length = 0;
            configuration = { enabled: false, token: null, host: expectedHost, environment: 'production' };
            return;
        }
        configuration = accepted;
        win.dispatchEvent(new win.Event('analytics-configured'));
        // The id outlives the page only once collection has really been on.
        if (accepted.enabled && allowed()) storageSet(STORAGE_KEY, distinctId);
        for (const [name, properties] of early.splice(0)) record(name, properties);
        record('$pageview', {});
    }

    /** @param {string} name @param {unknown} properties @returns {PreparedEvent} */
    function prepare(name, properties) {
        const config = /** @type {Configuration} */ (configuration);
        const route = normalizeRoute(win.location?.pathname ?? '/');
        return {
            event: name,
            timestamp: new Date().toISOString(),
            properties: {
                ...filterProperties(properties),
                ...base,
                environment: config.environment,
                analytics_schema_version: 1,
                $geoip_disable: true,
                $process_person_profile: false,
                distinct_id: distinctId,
                $session_id: sessionId,
                $insert_id: newId(),
                $lib: 'brenlow-capture',
                $lib_version: '1',
                $current_url: siteUrl,
                $pathname: route,
                route_key: route,
            },
        };
    }

    /**
     * @param {string} name
     * @param {unknown} [properties]
     */
    function record(name, properties = {}) {
        if (!allowed() || !ALLOWED_EVENTS.has(name)) return;
        if (!configuration) {
            if (early.length < PRE_CONFIGURATION_LIMIT) {
                early.push([name, properties && typeof properties === 'object' ? { ...properties } : {}]);
            }
            return;
        }
        if (!configuration.enabled || !configuration.token || queue.length >= QUEUE_LIMIT) return;
        queue.push(prepare(name, properties));
        if (queue.length >= BATCH_SIZE) void flush();
    }

    /** Sends at most one batch; a batch that fails is not sent again. */
    async function flush() {
        const token = configuration?.token;
        if (inFlight || queue.length === 0 || !token || !allowed()) return;
        const batch = queue.splice(0, BATCH_SIZE);
        inFlight = true;
        try {
            await request(`${configuration?.host.replace(/\/$/, '')}/batch/`, {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify({ api_key: token, batch }),
                keepalive: true,
            }, BATCH_TIMEOUT_MS);
        } finally {
            inFlight = false;
        }
    }

    /** @param {Event} event */
    function onInteraction(event) {
        const target = event.target;
        if (!target || typeof (/** @type {Element} */ (target)).closest !== 'function') return;
        const control = /** @type {Element} */ (target).closest('button, form, input, select, textarea, a');
        if (control) record('interaction performed', { operation: event.type, control: control.tagName.toLowerCase() });
    }

    /**
     * @param {StartOptions} options
     * @param {unknown} [fetched] the configuration reply when the caller has fetched it already
     * @returns {Promise<void> | undefined}
     */
    function start(options, fetched) {
        if (started || !options || options.enabled !== true) return undefined;
        started = true;
        base = { service: options.service, service_kind: options.kind, component: options.component };
        distinctId = storageGet(STORAGE_KEY) || newId();
        sessionId = newId();
        const reply = fetched !== undefined
            ? Promise.resolve(fetched)
            : request(options.configurationURL, {}, CONFIGURATION_TIMEOUT_MS, (response) => response.json());
        const configured = reply.then((body) => configure(readConfiguration(body)));
        win.setInterval(() => void flush(), FLUSH_INTERVAL_MS);
        win.addEventListener('pagehide', () => {
            record('$pageleave', {});
            void flush();
        });
        // Capture on the document, so the page's own handlers cannot hide an interaction.
        for (const type of INTERACTIONS) win.document.addEventListener(type, onInteraction, true);
        return configured;
    }

    return {
        start,
        record,
        flush,
        allowed,
    };
}

/** @type {ReturnType<typeof createAnalyticsClient> | null} */
let shared = null;

function client() {
    shared ??= createAnalyticsClient(/** @type {Window & typeof globalThis} */ (globalThis.window));
    return shared;
}

/** @param {StartOptions} options @param {unknown} [fetched] */
export function startAnalytics(options, fetched) {
    return client().start(options, fetched);
}

/** @param {string} name @param {unknown} [properties] */
export function recordEvent(name, properties) {
    client().record(name, properties);
}

export function flushEvents() {
    return client().flush();
}

export function analyticsAllowed() {
    return client().allowed();
}
