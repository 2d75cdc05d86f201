// The product-analytics client against a fake network, mocked timers and a jsdom window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { installDom, settle } from '../dom.mjs';

const {
    createAnalyticsClient, pageAnalyticsOptions, normalizeRoute, filterProperties, STORAGE_KEY,
} = await import('../../src/analytics.js');
const { startPageAnalytics } = await import('../../src/analytics-gate.js');

const EXPECTED_HOST = __DEPLOYMENT__.analyticsHost;
const CONFIG_URL = `${__DEPLOYMENT__.apiBase}/analytics/config`;
const GOOD = { enabled: true, token: 'tok', host: EXPECTED_HOST };

/**
 * A fresh page with a fake fetch. `config` is the configuration reply: an object (sent as JSON),
 * or one of 'network', 'status', 'text', 'hang'. Batches answer 200 unless `batch` says 'hang'.
 * @param {import('node:test').TestContext} t
 */
function page(t, { config = /** @type {any} */ (GOOD), batch = 'ok', dnt = false, gpc = false, stored = '', uuid = true } = {}) {
    t.mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: Date.UTC(2025, 0, 15, 12, 0, 0, 250) });
    const dom = new JSDOM('<!doctype html><body><form><button type="button"><span>Go</span></button><input></form><div id="plain"></div>',
        { url: 'https://app.localhost/index.html' });
    const win = /** @type {any} */ (dom.window);
    win.setTimeout = globalThis.setTimeout;
    win.clearTimeout = globalThis.clearTimeout;
    win.setInterval = globalThis.setInterval;
    Object.defineProperty(win.navigator, 'doNotTrack', { value: dnt ? '1' : null, configurable: true });
    Object.defineProperty(win.navigator, 'globalPrivacyControl', { value: gpc, configurable: true });
    let counter = 0;
    Object.defineProperty(win, 'crypto', { configurable: true, value: {
        randomUUID: uuid ? () => `00000000-0000-4000-8000-${String(++counter).padStart(12, '0')}` : undefined,
        getRandomValues: (/** @type {Uint8Array} */ bytes) => bytes.fill(0xab),
    } });
    if (stored) win.localStorage.setItem(STORAGE_KEY, stored);
    /** @type {{ url: string, init: any, body?: any }[]} */
    const requests = [];
    const configured = [];
    win.addEventListener('analytics-configured', () => configured.push(true));
    win.fetch = (/** @type {string} */ url, /** @type {any} */ init) => {
        requests.push({ url, init, body: init.body ? JSON.parse(init.body) : undefined });
        const hang = () => new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new Error('aborted'))));
        if (url !== CONFIG_URL) return batch === 'hang' ? hang() : Promise.resolve({ ok: true, status: 200 });
        if (config === 'network') return Promise.reject(new TypeError('Failed to fetch'));
        if (config === 'status') return Promise.resolve({ ok: false, status: 503, json: async () => GOOD });
        if (config === 'text') return Promise.resolve({ ok: true, status: 200, json: async () => JSON.parse('<html>') });
        if (config === 'hang') return hang();
        return Promise.resolve({ ok: true, status: 200, json: async () => config });
    };
    const client = createAnalyticsClient(win);
    const batches = () => requests.filter((r) => r.url !== CONFIG_URL);
    const names = (/** @type {any} */ request) => request.body.batch.map((/** @type {any} */ e) => e.event);
    return { win, client, requests, batches, names, configured, start: () => client.start(pageAnalyticsOptions()) };
}

test('start options come from the deployment settings', () => {
    assert.deepEqual(pageAnalyticsOptions(), {
        enabled: true, service: 'vpn', kind: 'product', component: 'desktop', configurationURL: CONFIG_URL, preference: 'automatic',
    });
});

test('a configuration that fails or names another host keeps the client off for the page', async (t) => {
    const cases = [
        ['network', 'network'],
        ['non-2xx', 'status'],
        ['not JSON', 'text'],
        ['not an object', []],
        ['another host', { ...GOOD, host: 'https://elsewhere.example' }],
        ['host with a path', { ...GOOD, host: `${EXPECTED_HOST}/` }],
        ['host not text', { ...GOOD, host: 5 }],
    ];
    for (const [name, config] of cases) {
        await t.test(String(name), async (t) => {
            const p = page(t, { config });
            p.client.record('interaction performed', { operation: 'click' });
            await p.start();
            p.client.record('desktop action completed', { operation: 'connect' });
            t.mock.timers.tick(60_000);
            await settle();
            assert.deepEqual(p.requests.map((r) => r.url), [CONFIG_URL]);
            assert.equal(p.requests[0].init.credentials, 'omit');
            assert.equal(p.win.localStorage.getItem(STORAGE_KEY), null);
            assert.deepEqual(p.configured, []);
        });
    }
    await t.test('time-out after 5 s', async (t) => {
        const p = page(t, { config: 'hang' });
        const started = p.start();
        p.client.record('$pageview', {});
        t.mock.timers.tick(4999);
        await settle();
        assert.equal(p.requests[0].init.signal.aborted, false);
        t.mock.timers.tick(1);
        await started;
        p.client.record('desktop state changed', { phase: 'connected' });
        t.mock.timers.tick(60_000);
        await settle();
        assert.equal(p.batches().length, 0);
        assert.equal(p.win.localStorage.getItem(STORAGE_KEY), null);
    });
});

test('the distinct id is stored only when collection is enabled and allowed', async (t) => {
    const cases = [
        // configuration, privacy signals, stored afterwards, batches sent
        [GOOD, {}, true, 1],
        [{ enabled: true }, {}, true, 0],
        [{ enabled: true, token: '' }, {}, true, 0],
        [{ enabled: false, token: 'tok' }, {}, false, 0],
        [GOOD, { dnt: true }, false, 0],
        [GOOD, { gpc: true }, false, 0],
        [{ enabled: true, token: 'tok' }, {}, true, 1],
    ];
    for (const [config, signals, stored, sent] of cases) {
        const p = page(t, { config, ...signals });
        await p.start();
        for (let i = 0; i < 3; i += 1) p.client.record('interaction performed', { operation: 'click' });
        t.mock.timers.tick(5000);
        await settle();
        const label = JSON.stringify([config, signals]);
        assert.equal(p.win.localStorage.getItem(STORAGE_KEY) !== null, stored, label);
        assert.equal(p.batches().length, sent, label);
        assert.deepEqual(p.configured, [true], label);
        t.mock.timers.reset();
    }
});

test('under Do Not Track nothing is recorded, and queued events wait while the signal holds', async (t) => {
    const p = page(t);
    await p.start();
    p.client.record('desktop action completed', { operation: 'connect' });
    Object.defineProperty(p.win.navigator, 'doNotTrack', { value: '1', configurable: true });
    assert.equal(p.client.allowed(), false);
    p.client.record('desktop action completed', { operation: 'disconnect' });
    t.mock.timers.tick(5000);
    await settle();
    assert.equal(p.batches().length, 0);
    Object.defineProperty(p.win.navigator, 'doNotTrack', { value: 'unspecified', configurable: true });
    t.mock.timers.tick(5000);
    await settle();
    assert.deepEqual(p.names(p.batches()[0]), ['$pageview', 'desktop action completed']);
    assert.equal(p.batches()[0].body.batch[1].properties.operation, 'connect');
});

test('events before the configuration are replayed in order, at most 30, then the page view', async (t) => {
    for (const [recorded, replayed] of [[25, 25], [30, 30], [31, 30]]) {
        const p = page(t);
        for (let i = 0; i < recorded; i += 1) p.client.record('interaction performed', { count: i });
        await p.start();
        await settle();
        // The twentieth replayed event fills a batch, which leaves at once.
        assert.equal(p.batches().length, 1, `${recorded}`);
        const first = p.batches()[0].body.batch;
        assert.deepEqual(first.map((/** @type {any} */ e) => e.properties.count), [...Array(20).keys()]);
        t.mock.timers.tick(5000);
        await settle();
        const rest = p.batches().slice(1).flatMap((b) => b.body.batch);
        assert.deepEqual(rest.map((/** @type {any} */ e) => e.properties.count ?? e.event),
            [...Array.from({ length: replayed - 20 }, (_, i) => 20 + i), '$pageview'], `${recorded}`);
        t.mock.timers.reset();
    }
});

test('a full batch leaves at once, the next event waits for the tick, one request at a time', async (t) => {
    const p = page(t, { batch: 'hang' });
    await p.start();
    for (let i = 0; i < 19; i += 1) p.client.record('desktop state changed', { phase: 'connected' });
    assert.equal(p.batches().length, 1, '$pageview and 19 events make 20');
    assert.equal(p.batches()[0].body.batch.length, 20);
    p.client.record('desktop state changed', { phase: 'connecting' });
    // While the first batch hangs, neither the tick nor an explicit flush sends another.
    await p.client.flush();
    assert.equal(p.batches().length, 1);
    // The hung request gives up after 3 s and its events are not sent again.
    t.mock.timers.tick(3000);
    await settle();
    t.mock.timers.tick(2000);
    await settle();
    assert.equal(p.batches().length, 2);
    assert.deepEqual(p.batches()[1].body.batch.map((/** @type {any} */ e) => e.properties.phase), ['connecting']);
    t.mock.timers.tick(10_000);
    await settle();
    assert.equal(p.batches().length, 2, 'nothing re-queued');
});

test('the event queue holds at most 200 events', async (t) => {
    const p = page(t, { batch: 'hang' });
    await p.start();
    for (let i = 0; i < 300; i += 1) p.client.record('interaction performed', { count: i });
    // The page view and counts 0-18 went out in the hung batch; counts 19-218 wait, the rest were
    // dropped.
    t.mock.timers.tick(3000);
    await settle();
    const counts = [];
    for (let round = 0; round < 12; round += 1) {
        t.mock.timers.tick(5000);
        await settle();
        t.mock.timers.tick(3000);
        await settle();
    }
    for (const b of p.batches().slice(1)) for (const e of b.body.batch) counts.push(e.properties.count);
    assert.deepEqual(counts, Array.from({ length: 200 }, (_, i) => 19 + i));
});

test('properties are filtered, clamped and completed in a fixed order', async (t) => {
    assert.deepEqual(filterProperties({
        count: -5, duration_ms: 2_000_000, version: 12.5, guest: true, outcome: 'maybe', phase: 'connected',
        operation: 'status', control: 'button', id: 'user-42', route_key: '/stolen', entity: null, surface: ['main'],
        platform: NaN,
    }), { count: 0, duration_ms: 1_000_000, version: 12.5, guest: true, phase: 'connected', control: 'button' });
    for (const value of [Infinity, -Infinity, NaN]) assert.deepEqual(filterProperties({ count: value }), {});
    for (const operation of ['status', 'admit', 'switchAccount', 'revoke', 'devices', 'dismissRulesNotice']) {
        assert.deepEqual(filterProperties({ operation }), {}, operation);
    }
    for (const operation of ['connect', 'signIn', 'rules', 'settings', 'update']) {
        assert.deepEqual(filterProperties({ operation }), { operation }, operation);
    }
    assert.deepEqual(filterProperties(null), {});

    const p = page(t, { config: { ...GOOD, environment: 'staging' } });
    await p.start();
    p.client.record('desktop action completed', { operation: 'connect', outcome: 'success', route_key: 'x', service: 'other' });
    p.client.record('not an allowed event', { operation: 'connect' });
    t.mock.timers.tick(5000);
    await settle();
    const [request] = p.batches();
    assert.equal(request.url, `${EXPECTED_HOST}/batch/`);
    assert.equal(request.init.method, 'POST');
    assert.equal(request.init.credentials, 'omit');
    assert.equal(request.init.keepalive, true);
    assert.deepEqual(request.init.headers, { 'Content-Type': 'application/json' });
    assert.deepEqual(Object.keys(request.body), ['api_key', 'batch']);
    assert.equal(request.body.api_key, 'tok');
    assert.deepEqual(p.names(request), ['$pageview', 'desktop action completed']);
    const event = request.body.batch[1];
    assert.deepEqual(Object.keys(event), ['event', 'timestamp', 'properties']);
    assert.equal(event.timestamp, '2025-01-15T12:00:00.250Z');
    const props = event.properties;
    assert.deepEqual(Object.keys(props), [
        'operation', 'outcome', 'service', 'service_kind', 'component', 'environment', 'analytics_schema_version',
        '$geoip_disable', '$process_person_profile', 'distinct_id', '$session_id', '$insert_id', '$lib', '$lib_version',
        '$current_url', '$pathname', 'route_key',
    ]);
    assert.deepEqual(props, {
        operation: 'connect', outcome: 'success', service: 'vpn', service_kind: 'product', component: 'desktop',
        environment: 'staging', analytics_schema_version: 1, $geoip_disable: true, $process_person_profile: false,
        distinct_id: '00000000-0000-4000-8000-000000000001', $session_id: '00000000-0000-4000-8000-000000000002',
        $insert_id: props.$insert_id, $lib: 'brenlow-capture', $lib_version: '1',
        $current_url: `https://${__DEPLOYMENT__.websiteHost}/desktop`, $pathname: '/:id', route_key: '/:id',
    });
    assert.notEqual(request.body.batch[0].properties.$insert_id, props.$insert_id);
    assert.equal(request.body.batch[0].properties.environment, 'staging');
});

test('routes keep only generic words', () => {
    const cases = [
        ['/index.html', '/:id'],
        ['/', '/'],
        ['', '/'],
        ['/settings/42/ru/', '/settings/:id/ru/'],
        ['/en/account/alex@example.com', '/en/account/:id'],
        [`/${'x'.repeat(300)}`, '/:id'],
        [`/${'settings/'.repeat(30)}`, `/${'settings/'.repeat(30)}`.slice(0, 160)],
    ];
    for (const [path, route] of cases) assert.equal(normalizeRoute(path), route, path);
});

test('ids: a stored one is reused, a missing random-UUID function falls back to hex', async (t) => {
    const stored = page(t, { stored: 'kept-id' });
    await stored.start();
    t.mock.timers.tick(5000);
    await settle();
    assert.equal(stored.batches()[0].body.batch[0].properties.distinct_id, 'kept-id');
    t.mock.timers.reset();

    const plain = page(t, { uuid: false });
    await plain.start();
    t.mock.timers.tick(5000);
    await settle();
    const { distinct_id: id, $session_id: session } = plain.batches()[0].body.batch[0].properties;
    assert.equal(id, 'ab'.repeat(16));
    assert.equal(session, 'ab'.repeat(16));
    assert.equal(plain.win.localStorage.getItem(STORAGE_KEY), id);
    // A second start does nothing.
    assert.equal(plain.start(), undefined);
    assert.equal(plain.requests.filter((r) => r.url === CONFIG_URL).length, 1);
});

test('interactions are caught before the page handles them; leaving the page sends what waits', async (t) => {
    const p = page(t);
    const doc = p.win.document;
    doc.querySelector('button').addEventListener('click', (/** @type {Event} */ e) => e.stopPropagation());
    doc.querySelector('form').addEventListener('submit', (/** @type {Event} */ e) => e.preventDefault());
    await p.start();
    doc.querySelector('span').click();
    doc.querySelector('input').dispatchEvent(new p.win.Event('change', { bubbles: true }));
    doc.querySelector('form').dispatchEvent(new p.win.Event('submit', { bubbles: true, cancelable: true }));
    doc.getElementById('plain').click();
    p.win.dispatchEvent(new p.win.Event('pagehide'));
    await settle();
    const [request] = p.batches();
    assert.equal(request.init.keepalive, true);
    assert.deepEqual(request.body.batch.map((/** @type {any} */ e) => [e.event, e.properties.operation, e.properties.control]), [
        ['$pageview', undefined, undefined],
        ['interaction performed', 'click', 'button'],
        ['interaction performed', 'change', 'input'],
        ['interaction performed', 'submit', 'form'],
        ['$pageleave', undefined, undefined],
    ]);
});

test('the page loads the client only for a configuration that turns collection on, and hands it what waited', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: Date.UTC(2025, 0, 15, 12, 0, 0) });
    const { analytics } = await import('../../src/store.js');
    const { recordEvent, flushEvents } = await import('../../src/analytics.js');
    const before = analytics.track;
    installDom({ native: false });
    assert.equal(startPageAnalytics(), false);
    assert.equal(analytics.track, before);

    /** A page in the shell whose configuration request answers `config` ('network' fails it). */
    function shell(/** @type {unknown} */ config) {
        const { win } = installDom({ native: true });
        Object.assign(win, { setTimeout: globalThis.setTimeout, clearTimeout: globalThis.clearTimeout, setInterval: globalThis.setInterval });
        /** @type {{ url: string, body?: any }[]} */
        const requests = [];
        /** @type {any} */ (win).fetch = (/** @type {string} */ url, /** @type {any} */ init) => {
            requests.push({ url, body: init.body ? JSON.parse(init.body) : undefined });
            if (url !== CONFIG_URL) return Promise.resolve({ ok: true, status: 200 });
            return config === 'network' ? Promise.reject(new TypeError('Failed to fetch')) : Promise.resolve({ ok: true, status: 200, json: async () => config });
        };
        const configured = /** @type {boolean[]} */ ([]);
        win.addEventListener('analytics-configured', () => configured.push(true));
        let loads = 0;
        const load = () => {
            loads += 1;
            return import('../../src/analytics.js');
        };
        assert.equal(startPageAnalytics(/** @type {any} */ (win), load), true);
        // What the page records before the configuration: a state change and a click.
        analytics.track('desktop state changed', { phase: 'connected' });
        win.document.body.innerHTML = '<button type="button"><span>Go</span></button>';
        /** @type {HTMLElement} */ (win.document.querySelector('span')).click();
        return { requests, configured, loads: () => loads };
    }

    for (const [config, accepted] of /** @type {const} */ ([['network', false], [{ enabled: false, token: 'tok' }, true],
        [{ ...GOOD, host: 'https://elsewhere.example' }, false]])) {
        const page = shell(config);
        await settle();
        const label = JSON.stringify(config);
        assert.equal(page.loads(), 0, label);
        assert.equal(page.configured.length, accepted ? 1 : 0, label);
        analytics.track('desktop action completed', { operation: 'connect' });
        t.mock.timers.tick(60_000);
        await settle();
        assert.deepEqual(page.requests.map((r) => r.url), [CONFIG_URL], label);
    }

    const page = shell(GOOD);
    await settle();
    await settle();
    assert.equal(page.loads(), 1);
    assert.equal(analytics.track, recordEvent);
    assert.deepEqual(page.configured, [true]);
    await flushEvents();
    // One configuration request: the client takes the reply the page already has.
    assert.deepEqual(page.requests.map((r) => r.url), [CONFIG_URL, `${EXPECTED_HOST}/batch/`]);
    assert.deepEqual(page.requests[1].body.batch.map((/** @type {any} */ e) => [e.event, e.properties.phase, e.properties.control]), [
        ['desktop state changed', 'connected', undefined],
        ['interaction performed', undefined, 'button'],
        ['$pageview', undefined, undefined],
    ]);
});
