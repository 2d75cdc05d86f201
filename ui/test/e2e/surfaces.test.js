// The built page in Chromium under the app's content security policy, three windows of one context
// sharing local storage, each with a fake native bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { join, extname } from 'node:path';
import { chromium } from 'playwright-core';
import { contentSecurityPolicy } from '../../scripts/policy.mjs';

const dist = new URL('../../dist/', import.meta.url).pathname;
const shots = new URL('../../screenshots/', import.meta.url).pathname;
const deployment = JSON.parse(readFileSync(new URL('../../../config/deployment.json', import.meta.url), 'utf8'));
const origin = 'http://app.localhost';
// The executable's own policy, filled from the same template.
const csp = contentSecurityPolicy();
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.png': 'image/png', '.svg': 'image/svg+xml' };

/** Runs in the page before its script: the shell's bridge, answering from a shared script. */
function fakeBridge({ label, state }) {
    const handlers = {};
    const calls = [];
    window.__fake = { calls, handlers, titles: [], emit: (event, payload) => handlers[event]?.(payload) };
    window.native = {
        label,
        invoke(command, args) {
            calls.push({ command, args });
            if (command === 'host_request') return Promise.resolve(state);
            if (command === 'agent_integration') return Promise.resolve({ cli: { installed: false } });
            return Promise.resolve(null);
        },
        listen(event, handler) { handlers[event] = handler; },
        setTitle(title) { window.__fake.titles.push(title); return Promise.resolve(null); },
    };
}

let browser;
const consoleErrors = [];

before(async () => {
    assert.ok(existsSync(join(dist, 'index.html')), 'run the build first');
    rmSync(shots, { recursive: true, force: true });
    mkdirSync(shots, { recursive: true });
    browser = await chromium.launch({
        executablePath: '/usr/bin/chromium',
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
            '--disable-sync', '--no-first-run'],
        // Each launch gets its own fresh profile folder, removed on close.
    });
});

after(async () => {
    await browser?.close();
});

const baseState = (language, extra = {}) => ({
    revision: 5, phase: 'connected', language, platform: 'windows', appVersion: '0.2.35', username: 'alex@example.com',
    access: 'active', grantExpiresAt: 1_900_000_000, filteringEnabled: true, statisticsAvailable: true,
    receivedBytes: 734_003_200, sentBytes: 52_428_800, connectedSince: Math.floor(Date.now() / 1000) - 250,
    rules: [{ id: 'r1', pattern: '*.ru', enabled: true }, { id: 'r2', pattern: 'mail.ru', enabled: true }],
    setupComplete: true, devices: [], error: null, ...extra,
});

/** The page fetches its analytics configuration from the API; by default it is told to stay off. */
async function openContext(colorScheme = 'light', analytics = { enabled: false }) {
    const context = await browser.newContext({ viewport: { width: 520, height: 640 }, colorScheme });
    await context.route(`${deployment.apiBase}/analytics/config`, (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify(analytics),
        headers: { 'Access-Control-Allow-Origin': origin },
    }));
    await context.route(`${origin}/**`, (route) => {
        const path = new URL(route.request().url()).pathname;
        const file = join(dist, path === '/' ? 'index.html' : path);
        if (!file.startsWith(dist) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
        return route.fulfill({
            status: 200, body: readFileSync(file),
            headers: { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': csp, 'X-Content-Type-Options': 'nosniff' },
        });
    });
    return context;
}

async function openSurface(context, label, state) {
    const page = await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(`${label}: ${m.text()}`); });
    page.on('pageerror', (e) => consoleErrors.push(`${label}: ${e.message}`));
    await page.addInitScript(fakeBridge, { label, state });
    await page.goto(`${origin}/index.html`);
    await page.waitForFunction(() => document.documentElement.hasAttribute('data-surface') && window.__fake.titles.length > 0);
    return page;
}

const MASCOTS = ['connected', 'connecting', 'reconnecting', 'offline', 'success', 'happy-head', 'sleeping-head', 'smart-routing', 'walking'];

/** Whether every picture on the page has loaded and decoded to real pixels. */
const picturesShown = (page) => page.evaluate(() => Promise.all([...document.images].map((image) => image.decode().then(
    () => image.naturalWidth > 0, () => false))).then((loaded) => loaded.every(Boolean)));

test('three surfaces render in both languages and themes under the policy', async () => {
    for (const [language, theme] of [['en', 'light'], ['ru', 'light'], ['en', 'dark'], ['ru', 'dark']]) {
        const context = await openContext(theme);
        const state = baseState(language);
        const main = await openSurface(context, 'main', state);
        const settings = await openSurface(context, 'settings', state);
        const welcome = await openSurface(context, 'welcome', { ...state, phase: 'signedOut', username: null });
        assert.equal(await main.textContent('h1'), language === 'ru' ? 'Талво на связи' : 'Talvo is on');
        assert.equal(await main.textContent('#received-total'), language === 'ru' ? '700,0\u00a0МБ'.replace('\u00a0', ' ') : '700.0 MB');
        assert.equal(await settings.evaluate(() => window.__fake.titles.at(-1)), language === 'ru' ? 'Талво VPN — Настройки' : 'Талво VPN — Settings');
        assert.equal(await welcome.getAttribute('html', 'lang'), language);
        for (const [name, page] of [['main', main], ['settings', settings], ['welcome', welcome]]) {
            assert.ok(await picturesShown(page), `${name}: a picture did not load`);
            if (name !== 'settings') assert.ok(await page.locator('img').count() > 0, `${name} shows no picture`);
            await page.screenshot({ path: join(shots, `${name}-${language}-${theme}.png`), fullPage: true, animations: 'disabled' });
        }
        // Every mascot is fetched at load, whether or not the first screen shows it.
        const fetched = await main.evaluate(() => performance.getEntriesByType('resource').map((entry) => new URL(entry.name).pathname));
        for (const name of MASCOTS) assert.ok(fetched.some((path) => path.startsWith(`/assets/${name}-`)), name);
        const fits = await main.evaluate(() => window.__fake.calls.filter((c) => c.command === 'fit_window').map((c) => c.args.height));
        assert.ok(fits.length >= 1 && fits.every((h) => Number.isInteger(h) && h > 100), String(fits));
        await context.close();
    }
    assert.deepEqual(consoleErrors, []);
});

test('windows follow each other through local storage', async () => {
    const context = await openContext();
    const state = baseState('en');
    const main = await openSurface(context, 'main', state);
    const settings = await openSurface(context, 'settings', state);
    // A tab chosen elsewhere is followed by the settings window.
    await main.evaluate(() => localStorage.setItem('settings-tab', 'routing'));
    await settings.waitForSelector('[data-tab="routing"][aria-selected="true"]');
    // The popover's support link opens settings on the support tab with the contextual draft.
    await main.evaluate(() => window.__fake.emit('vpn-state', { ...window.__fake.calls[0] && {}, revision: 6, phase: 'disconnected', language: 'en', error: 'routingFailed', appVersion: '0.2.35', platform: 'windows' }));
    await main.click('[data-action="open-support"][data-contextual="true"]');
    assert.deepEqual(await main.evaluate(() => window.__fake.calls.filter((c) => c.command === 'open_surface').map((c) => c.args)), [{ label: 'settings' }]);
    await settings.waitForSelector('[data-tab="support"][aria-selected="true"]');
    const draft = await settings.inputValue('#support-draft');
    assert.equal(draft, 'Здравствуйте! Не получается подключить VPN. Помогите, пожалуйста.\n\nТалво VPN 0.2.35, Windows.');
    await context.close();
});

test('state ordering, measurement marker, titles and the dialog tab trap', async () => {
    const context = await openContext();
    const settings = await openSurface(context, 'settings', baseState('en'));
    await settings.evaluate(() => {
        window.__marks = [];
        new MutationObserver((records) => {
            for (const r of records) if (r.attributeName === 'data-measuring') window.__marks.push(r.oldValue === null);
        }).observe(document.documentElement, { attributes: true, attributeOldValue: true });
    });
    await settings.evaluate(() => window.__fake.emit('vpn-state', { revision: 9, phase: 'connected', language: 'ru', username: 'a' }));
    await settings.evaluate(() => window.__fake.emit('vpn-state', { revision: 8, phase: 'disconnected', language: 'en', username: 'a' }));
    assert.equal(await settings.getAttribute('html', 'lang'), 'ru');
    const marks = await settings.evaluate(() => window.__marks);
    assert.ok(marks.length >= 2 && marks.every((m, i) => m === (i % 2 === 0)), JSON.stringify(marks));
    assert.equal(await settings.evaluate(() => document.documentElement.hasAttribute('data-measuring')), false);
    const titles = await settings.evaluate(() => window.__fake.titles);
    assert.deepEqual(titles, ['Талво VPN — Settings', 'Талво VPN — Настройки']);
    // Tab stays inside an open confirmation.
    await settings.click('[data-tab="account"]');
    await settings.click('[data-action="ask-signout"]');
    const focused = () => settings.evaluate(() => document.activeElement?.getAttribute('data-action'));
    assert.equal(await focused(), 'cancel-confirm');
    await settings.keyboard.press('Tab');
    assert.equal(await focused(), 'confirm');
    await settings.keyboard.press('Tab');
    assert.equal(await focused(), 'cancel-confirm');
    await settings.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'confirm');
    await settings.keyboard.press('Escape');
    assert.equal(await settings.$('[aria-modal="true"]'), null);
    await context.close();
});

test('the onboarding window never shrinks within a view and refits after a view change', async () => {
    const context = await openContext();
    const signedOut = { ...baseState('en'), phase: 'signedOut', username: null };
    const welcome = await openSurface(context, 'welcome', signedOut);
    const fits = () => welcome.evaluate(() => window.__fake.calls.filter((c) => c.command === 'fit_window').map((c) => c.args.height));
    const emit = (state) => welcome.evaluate((s) => window.__fake.emit('vpn-state', s), state);
    // The content's own height: every minimum lifted, the remembered one included.
    const naturalHeight = () => welcome.evaluate(() => {
        const root = document.getElementById('app');
        const remembered = root.style.minHeight;
        document.documentElement.setAttribute('data-measuring', '');
        root.style.minHeight = '';
        const height = Math.ceil(root.getBoundingClientRect().height);
        root.style.minHeight = remembered;
        document.documentElement.removeAttribute('data-measuring');
        return height;
    });

    const [first] = await fits();
    // An error alert makes the view taller; the fit follows.
    await emit({ ...signedOut, revision: 6, error: 'serviceUnavailable' });
    const grown = (await fits()).at(-1);
    assert.ok(grown > first, `${first} -> ${grown}`);
    // Without it the content is shorter again, yet no smaller fit is asked for and the page holds
    // its height, so nothing below jumps.
    await emit({ ...signedOut, revision: 7, error: null });
    assert.ok((await naturalHeight()) < grown);
    assert.deepEqual((await fits()).filter((height) => height < grown && height !== first), []);
    assert.equal((await fits()).at(-1), grown);
    assert.equal(await welcome.evaluate(() => document.getElementById('app').style.minHeight), `${grown}px`);

    // A new view starts afresh at its own height, here the narrower completion card.
    await emit({ ...signedOut, revision: 8, phase: 'connected', username: 'alex@example.com' });
    await welcome.waitForSelector('.completion');
    const completion = await naturalHeight();
    assert.ok(completion < grown, `${completion} < ${grown}`);
    assert.equal((await fits()).at(-1), completion);
    await welcome.screenshot({ path: join(shots, 'welcome-complete-en-light.png'), fullPage: true, animations: 'disabled' });
    await context.close();
});

test('analytics reach the ingestion host: a button click, then the page leave with keep-alive', async () => {
    const context = await openContext('light', { enabled: true, token: 'e2e-token', host: deployment.analyticsHost });
    const received = [];
    await context.route(`${deployment.analyticsHost}/**`, (route) => {
        const request = route.request();
        if (request.method() === 'POST') {
            received.push({ url: request.url(), type: request.headers()['content-type'], body: request.postDataJSON() });
        }
        return route.fulfill({
            status: 200, body: '{}',
            headers: { 'Access-Control-Allow-Origin': origin, 'Access-Control-Allow-Headers': 'content-type', 'Access-Control-Allow-Methods': 'POST' },
        });
    });
    // A batch sent while the page goes away is not routed here, so each page also notes what it
    // sent, where the next page of this origin can read it.
    await context.addInitScript(() => {
        const send = window.fetch;
        window.fetch = function (input, init) {
            if (String(input).endsWith('/batch/')) {
                const log = JSON.parse(sessionStorage.getItem('batches') ?? '[]');
                const events = JSON.parse(String(init?.body)).batch.map((e) => [e.event, e.properties.operation ?? null, e.properties.control ?? null]);
                sessionStorage.setItem('batches', JSON.stringify([...log, { keepalive: init?.keepalive === true, events }]));
            }
            return send.call(this, input, init);
        };
    });
    const main = await openSurface(context, 'main', baseState('en'));
    await main.locator('button').first().click();
    await main.goto(`${origin}/index.html?next`);
    const [left] = JSON.parse(await main.evaluate(() => sessionStorage.getItem('batches') ?? '[]'));
    assert.equal(left.keepalive, true);
    // The first state came before the configuration and is replayed ahead of the page view; what
    // the clicked button itself did is not this test's concern.
    assert.deepEqual(left.events.filter(([name]) => name !== 'desktop action completed'), [
        ['desktop state changed', null, null], ['$pageview', null, null], ['interaction performed', 'click', 'button'],
        ['$pageleave', null, null],
    ]);
    // The next page's batch leaves on the 5-second tick and reaches the ingestion host.
    for (let i = 0; i < 200 && received.length === 0; i += 1) await main.waitForTimeout(50);
    assert.equal(received.length, 1);
    const [batch] = received;
    assert.equal(batch.url, `${deployment.analyticsHost}/batch/`);
    assert.equal(batch.type, 'application/json');
    assert.equal(batch.body.api_key, 'e2e-token');
    assert.deepEqual(batch.body.batch.map((e) => e.event), ['desktop state changed', '$pageview']);
    assert.equal(batch.body.batch[1].properties.route_key, '/:id');
    await context.close();
});
