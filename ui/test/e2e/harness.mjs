// The built page in Chromium under the app's content security policy: windows of one context share
// local storage, each at its own size with a fake native bridge that follows the shell's fits.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync, existsSync } from 'node:fs';
import { join, extname, sep } from 'node:path';
import { chromium } from 'playwright-core';
import { contentSecurityPolicy } from '../../scripts/policy.mjs';
import { uiOutputs } from '../../scripts/outputs.mjs';

// The page `npm run e2e` built and where the screenshots go: outside ui/, in the run's own folder.
const { dist, screenshots: shots } = uiOutputs();
export const deployment = JSON.parse(readFileSync(new URL('../../../config/deployment.json', import.meta.url), 'utf8'));
export const origin = 'http://app.localhost';
// The executable's own policy, filled from the same template.
const csp = contentSecurityPolicy();
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.png': 'image/png', '.svg': 'image/svg+xml' };

/** Each window's size as the shell creates it, in CSS pixels. */
export const WINDOWS = { main: { width: 380, height: 440 }, settings: { width: 720, height: 420 }, welcome: { width: 480, height: 560 } };

/**
 * Runs in the page before its script: the shell's bridge. Host requests answer the start state
 * unless a test sets `__fake.answer(action)`, which may return a state, a promise or throw. The
 * agent installer keeps its own status (`__fake.agents`); the export answers `__fake.exportAnswer`,
 * or rejects when that is "reject".
 */
function fakeBridge({ label, state }) {
    const handlers = {};
    const calls = [];
    const agents = {
        executable: 'C:\\Users\\alex\\AppData\\Local\\TalvoVPN\\bin\\talvo.exe',
        cliInstalled: true,
        skills: [
            { target: 'codex', status: 'not_installed', path: 'C:\\Users\\alex\\.agents\\skills\\talvovpn' },
            { target: 'claude', status: 'external_or_modified', path: 'C:\\Users\\alex\\.claude\\skills\\talvovpn' },
        ],
    };
    const agentCall = ({ target, operation }) => {
        if (operation !== 'status') {
            const installed = operation === 'install';
            if (target === 'cli') agents.cliInstalled = installed;
            else agents.skills = agents.skills.map((s) => (s.target === target ? { ...s, status: installed ? 'installed' : 'not_installed' } : s));
        }
        const reply = structuredClone(agents);
        // Installing takes a moment, long enough for a second click to find the buttons disabled.
        return new Promise((resolve) => setTimeout(() => resolve(reply), operation === 'status' ? 0 : 300));
    };
    window.__fake = {
        calls, handlers, titles: [], fitting: 0, answer: null, exportAnswer: { status: 'saved' }, agents,
        emit: (event, payload) => handlers[event]?.(payload),
    };
    window.native = {
        label,
        invoke(command, args) {
            calls.push({ command, args });
            if (command === 'fit_window') {
                window.__fake.fitting += 1;
                return window.__resizeWindow(args.height, document.documentElement.getAttribute('data-completion') === 'true')
                    .then(() => null).finally(() => { window.__fake.fitting -= 1; });
            }
            if (command === 'host_request') {
                if (window.__fake.answer) {
                    try {
                        return Promise.resolve(window.__fake.answer(args.action));
                    } catch (error) {
                        return Promise.reject(error);
                    }
                }
                return Promise.resolve(state);
            }
            if (command === 'agent_integration') return agentCall(args);
            if (command === 'save_diagnostics') {
                const answer = window.__fake.exportAnswer;
                return answer === 'reject' ? Promise.reject(new Error('export_failed')) : Promise.resolve(answer);
            }
            return Promise.resolve(null);
        },
        listen(event, handler) { handlers[event] = handler; },
        setTitle(title) { window.__fake.titles.push(title); return Promise.resolve(null); },
    };
}

let browser;
/** Console errors and page errors of every page opened, for a final check. */
export const consoleErrors = [];

/** Starts one browser for the calling test file and closes it after. */
export function useBrowser() {
    before(async () => {
        assert.ok(existsSync(join(dist, 'index.html')), `no page in ${dist}: run the suites through npm run e2e`);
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
}

export const baseState = (language, extra = {}) => ({
    revision: 5, phase: 'connected', language, platform: 'windows', appVersion: '0.2.35', username: 'alex@example.com',
    access: 'active', grantExpiresAt: 1_900_000_000, filteringEnabled: true, statisticsAvailable: true,
    receivedBytes: 734_003_200, sentBytes: 52_428_800, connectedSince: Math.floor(Date.now() / 1000) - 250,
    rules: [{ id: 'r1', pattern: '*.ru', enabled: true }, { id: 'r2', pattern: 'mail.ru', enabled: true }],
    setupComplete: true, devices: [], error: null, ...extra,
});

/** The page fetches its analytics configuration from the API; by default it is told to stay off. */
export async function openContext(colorScheme = 'light', analytics = { enabled: false }) {
    const context = await browser.newContext({ colorScheme });
    await context.route(`${deployment.apiBase}/analytics/config`, (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify(analytics),
        headers: { 'Access-Control-Allow-Origin': origin },
    }));
    await context.route(`${origin}/**`, (route) => {
        const path = new URL(route.request().url()).pathname;
        const file = join(dist, path === '/' ? 'index.html' : path);
        if (!file.startsWith(dist + sep) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
        return route.fulfill({
            status: 200, body: readFileSync(file),
            headers: { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': csp, 'X-Content-Type-Options': 'nosniff' },
        });
    });
    return context;
}

export async function openSurface(context, label, state) {
    const page = await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(`${label}: ${m.text()}`); });
    page.on('pageerror', (e) => consoleErrors.push(`${label}: ${e.message}`));
    await page.setViewportSize(WINDOWS[label]);
    // The shell's fit: the height clamped to 160..760, the width fixed per window except the
    // onboarding completion card, which the shell narrows to 340.
    await page.exposeBinding('__resizeWindow', (_, height, completion) => page.setViewportSize({
        width: label === 'welcome' && completion ? 340 : WINDOWS[label].width,
        height: Math.min(760, Math.max(160, Math.ceil(height))),
    }));
    await page.addInitScript(fakeBridge, { label, state });
    await page.goto(`${origin}/index.html`);
    await page.waitForFunction(() => document.documentElement.hasAttribute('data-surface') && window.__fake.titles.length > 0);
    // Text is measured in the page's own fonts, not the fallback shown while they load: a layout
    // starts the loads its text needs, and the fonts' promise waits for them.
    await page.evaluate(() => { void document.body.offsetHeight; return document.fonts.ready.then(() => undefined); });
    return page;
}

/** A screenshot of the window once it has taken the size the page last asked for. */
export async function shoot(page, name) {
    await page.waitForFunction(() => window.__fake.fitting === 0);
    await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true, animations: 'disabled' });
}

/** Whether every picture on the page has loaded and decoded to real pixels. */
export const picturesShown = (page) => page.evaluate(() => Promise.all([...document.images].map((image) => image.decode().then(
    () => image.naturalWidth > 0, () => false))).then((loaded) => loaded.every(Boolean)));

/** The host operations a page has sent, in order. */
export const sentOperations = (page) => page.evaluate(() => window.__fake.calls
    .filter((c) => c.command === 'host_request').map((c) => c.args.action.operation));

/** Events and scripted answers share one revision counter in the page, so each is newer than the last. */
export const emitState = (page, state) => page.evaluate((s) => {
    window.__rev = (window.__rev ?? 10_000) + 1;
    window.__fake.emit('vpn-state', { ...s, revision: window.__rev });
}, state);

/** Host requests answer with the state named for their operation, else with the last state answered. */
export const scriptHost = (page, replies) => page.evaluate((r) => {
    let last = null;
    window.__fake.answer = (action) => {
        if (r[action.operation]) last = r[action.operation];
        window.__rev = (window.__rev ?? 10_000) + 1;
        return { ...last, revision: window.__rev };
    };
}, replies);
