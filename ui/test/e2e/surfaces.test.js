// The built page in Chromium under the app's content security policy, three windows of one context
// sharing local storage, each with a fake native bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { join, extname } from 'node:path';
import { chromium } from 'playwright-core';

const dist = new URL('../../dist/', import.meta.url).pathname;
const shots = new URL('../../screenshots/', import.meta.url).pathname;
const deployment = JSON.parse(readFileSync(new URL('../../../config/deployment.json', import.meta.url), 'utf8'));
const origin = 'http://app.localhost';
const csp = ["default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data:",
    `connect-src ipc: http://ipc.localhost ${deployment.apiBase} ${deployment.analyticsHost}`,
    "object-src 'none'", "base-uri 'none'", "frame-src 'none'"].join('; ');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.png': 'image/png', '.svg': 'image/svg+xml' };

/** Runs in the page before its script: the shell's bridge, answering from a shared script. */
function fakeBridge({ label, state }) {
    const handlers = {};
    const calls = [];
    let current = state;
    const agents = {
        executable: 'C:\\Users\\alex\\AppData\\Local\\TalvoVPN\\bin\\talvo.exe',
        cliInstalled: true,
        skills: [
            { target: 'codex', status: 'not_installed', path: 'C:\\Users\\alex\\.agents\\skills\\talvovpn' },
            { target: 'claude', status: 'external_or_modified', path: 'C:\\Users\\alex\\.claude\\skills\\talvovpn' },
        ],
    };
    window.__fake = { calls, handlers, titles: [], exportAnswer: { status: 'saved' }, emit: (event, payload) => handlers[event]?.(payload) };
    window.__VPN_NATIVE__ = {
        label,
        invoke(command, args) {
            calls.push({ command, args });
            if (command === 'host_request') {
                // The host applies a rule list and publishes the state that holds it.
                if (args.action.operation === 'rules') current = { ...current, revision: current.revision + 1, rules: args.action.rules };
                return Promise.resolve(current);
            }
            if (command === 'agent_integration') {
                if (args.operation !== 'status') {
                    const installed = args.operation === 'install';
                    if (args.target === 'cli') agents.cliInstalled = installed;
                    else agents.skills = agents.skills.map((s) => (s.target === args.target ? { ...s, status: installed ? 'installed' : 'not_installed' } : s));
                }
                // Installing takes a moment, long enough for a second click to find the buttons disabled.
                const reply = structuredClone(agents);
                return new Promise((resolve) => setTimeout(() => resolve(reply), args.operation === 'status' ? 0 : 300));
            }
            if (command === 'save_diagnostics') {
                const answer = window.__fake.exportAnswer;
                return answer === 'reject' ? Promise.reject('export_failed') : Promise.resolve(answer);
            }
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
    setupComplete: true, error: null, deviceLimit: 3, launchAtLogin: true, autoConnect: true, updateCheckedAt: Math.floor(Date.now() / 1000) - 3600,
    devices: [
        { id: 'd1', name: 'ALEX-PC', status: 'active', enforcement: 'applied', current: true, lastHandshakeAt: Math.floor(Date.now() / 1000) - 60 },
        { id: 'd2', name: 'Pixel 8', status: 'active', enforcement: 'applied', current: false, lastHandshakeAt: Math.floor(Date.now() / 1000) - 90_000 },
        { id: 'd3', name: 'Old laptop', status: 'revoked', enforcement: 'pending', current: false, lastHandshakeAt: null },
    ],
    ...extra,
});

/** Each window's own size, as the shell creates it. */
const SIZES = { main: { width: 380, height: 440 }, settings: { width: 720, height: 420 }, welcome: { width: 480, height: 560 } };

async function openContext(colorScheme = 'light') {
    const context = await browser.newContext({ viewport: SIZES.main, colorScheme });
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
    await page.setViewportSize(SIZES[label]);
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
        for (const [name, page] of [['main', main], ['welcome', welcome]]) {
            assert.ok(await picturesShown(page), `${name}: a picture did not load`);
            assert.ok(await page.locator('img').count() > 0, `${name} shows no picture`);
            await page.screenshot({ path: join(shots, `${name}-${language}-${theme}.png`), fullPage: true, animations: 'disabled' });
        }
        for (const tab of ['general', 'routing', 'account', 'updates', 'agents', 'support']) {
            await settings.click(`[data-tab="${tab}"]`);
            if (tab === 'agents') await settings.waitForSelector('.cli-line code');
            assert.ok(await picturesShown(settings), `settings ${tab}: a picture did not load`);
            await settings.screenshot({ path: join(shots, `settings-${tab}-${language}-${theme}.png`), fullPage: true, animations: 'disabled' });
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
    await settings.waitForSelector('[data-tab="routing"][aria-pressed="true"]');
    // The popover's support link opens settings on the support tab with the contextual draft.
    await main.evaluate(() => window.__fake.emit('vpn-state', { ...window.__fake.calls[0] && {}, revision: 6, phase: 'disconnected', language: 'en', error: 'routingFailed', appVersion: '0.2.35', platform: 'windows' }));
    await main.click('[data-action="open-support"][data-contextual="true"]');
    assert.deepEqual(await main.evaluate(() => window.__fake.calls.filter((c) => c.command === 'open_surface').map((c) => c.args)), [{ label: 'settings' }]);
    await settings.waitForSelector('[data-tab="support"][aria-pressed="true"]');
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
    await settings.screenshot({ path: join(shots, 'settings-confirmation-ru-light.png'), fullPage: true, animations: 'disabled' });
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

test('settings: a rule typed and saved with Enter, and the tab kept across a reload', async () => {
    const context = await openContext();
    const settings = await openSurface(context, 'settings', baseState('en'));
    await settings.click('[data-tab="routing"]');
    await settings.click('[data-action="add-domain"]');
    const focusedId = () => settings.evaluate(() => document.activeElement?.id);
    assert.equal(await focusedId(), 'domain-input');
    // Every keystroke renders; the morph keeps the field, its focus and the caret.
    await settings.keyboard.type('News.Example.');
    await settings.keyboard.press('Home');
    await settings.keyboard.type('www.');
    assert.equal(await focusedId(), 'domain-input');
    assert.deepEqual(await settings.evaluate(() => {
        const field = /** @type {HTMLInputElement} */ (document.getElementById('domain-input'));
        return [field.value, field.selectionStart];
    }), ['www.News.Example.', 4]);
    assert.equal(await settings.textContent('#domain-preview'), 'Saved as www.news.example');
    await settings.screenshot({ path: join(shots, 'settings-rule-editor-en-light.png'), fullPage: true, animations: 'disabled' });
    await settings.keyboard.press('Enter');
    await settings.waitForSelector('#domain-input', { state: 'detached' });
    const patterns = await settings.locator('.rule .pattern').allTextContents();
    assert.deepEqual(patterns, ['*.ru', 'mail.ru', 'www.news.example']);

    await settings.reload();
    await settings.waitForFunction(() => window.__fake.titles.length > 0);
    assert.equal(await settings.getAttribute('button.tab.sel', 'data-tab'), 'routing');
    await context.close();
});

test('settings: agents install once per click, the draft holds 1,500 characters, the result line turns into an alert', async () => {
    const context = await openContext();
    const settings = await openSurface(context, 'settings', baseState('en'));
    await settings.click('[data-tab="agents"]');
    const install = '[data-agent-target="codex"][data-agent-operation="install"]';
    await settings.waitForSelector(install);
    await settings.dblclick(install);
    await settings.waitForSelector('[data-agent-target="codex"][data-agent-operation="remove"]');
    const installs = await settings.evaluate(() => window.__fake.calls.filter((c) => c.command === 'agent_integration' && c.args.operation === 'install').length);
    assert.equal(installs, 1);
    assert.equal(await settings.locator('[data-agent-target="claude"]').count(), 0, 'a skill installed elsewhere has no buttons');

    await settings.click('[data-tab="support"]');
    await settings.evaluate(() => window.dispatchEvent(new StorageEvent('storage', {
        key: 'support-request', newValue: JSON.stringify({ topic: 'connection', at: Date.now() }),
    })));
    await settings.fill('#support-draft', '');
    await settings.focus('#support-draft');
    await settings.keyboard.insertText('я'.repeat(1501));
    assert.equal((await settings.inputValue('#support-draft')).length, 1500);

    const result = '[data-key="diagnostic-result"]';
    await settings.click('[data-action="support-save-logs"]');
    await settings.waitForSelector(`${result}[role="status"] strong`);
    assert.equal(await settings.textContent(`${result} strong`), 'Logs saved');
    await settings.evaluate(() => { window.__fake.exportAnswer = 'reject'; });
    await settings.click('[data-action="support-save-logs"]');
    await settings.waitForSelector(`${result}[role="alert"]`);
    assert.equal(await settings.textContent('[data-action="support-save-logs"]'), 'Try again…');
    await settings.screenshot({ path: join(shots, 'settings-support-draft-en-light.png'), fullPage: true, animations: 'disabled' });
    await context.close();
    assert.deepEqual(consoleErrors, []);
});
