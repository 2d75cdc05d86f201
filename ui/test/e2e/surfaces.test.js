// The three surfaces together: pictures, languages and themes, cross-window signals, titles and fitting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, consoleErrors, baseState, openContext, openSurface, shoot, picturesShown, origin, deployment } from './harness.mjs';

useBrowser();

const MASCOTS = ['connected', 'connecting', 'reconnecting', 'offline', 'success', 'happy-head', 'sleeping-head', 'smart-routing', 'walking'];

test('three surfaces render in both languages and themes under the policy', async () => {
    for (const [language, theme] of [['en', 'light'], ['ru', 'light'], ['en', 'dark'], ['ru', 'dark']]) {
        const context = await openContext(theme);
        // Every picture any screen of a page has shown, so that fetches can be matched against them.
        await context.addInitScript(() => {
            const shown = new Set();
            window.__shownPictures = shown;
            new MutationObserver(() => {
                for (const image of document.images) shown.add(new URL(image.src, location.href).pathname);
            }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });
        });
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
            await shoot(page, `${name}-${language}-${theme}`);
        }
        // Each window loads the shared core and its own views, and only the mascots it shows.
        for (const [name, page] of [['main', main], ['settings', settings], ['welcome', welcome]]) {
            const { fetched, shown } = await page.evaluate(() => ({
                fetched: performance.getEntriesByType('resource').map((entry) => new URL(entry.name).pathname),
                shown: [...window.__shownPictures],
            }));
            const views = ['main', 'settings', 'welcome', 'analytics', 'preview']
                .filter((chunk) => fetched.some((path) => path.startsWith(`/assets/${chunk}-`) && path.endsWith('.js')));
            assert.deepEqual(views, [name], `${name}: ${fetched.join(' ')}`);
            const mascots = (/** @type {string[]} */ paths) => MASCOTS.filter((m) => paths.some((path) => path.startsWith(`/assets/${m}-`)));
            assert.deepEqual(mascots(fetched), mascots(shown), name);
        }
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
    await welcome.waitForSelector('.onboarding-complete');
    const completion = await naturalHeight();
    assert.ok(completion < grown, `${completion} < ${grown}`);
    assert.equal((await fits()).at(-1), completion);
    await shoot(welcome, 'welcome-complete-en-light');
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
        window.addEventListener('analytics-configured', () => { window.__analyticsConfigured = true; });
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
    // The click must come after the configuration, or it would be replayed ahead of the page view.
    await main.waitForFunction(() => window.__analyticsConfigured === true);
    await main.locator('button').first().click();
    await main.goto(`${origin}/index.html?next`);
    const [left] = JSON.parse(await main.evaluate(() => sessionStorage.getItem('batches') ?? '[]'));
    assert.equal(left.keepalive, true);
    // The first state and the page view come in the order the status reply and the configuration
    // arrive, which nothing fixes; what the clicked button itself did is not this test's concern.
    const events = left.events.filter(([name]) => name !== 'desktop action completed');
    assert.deepEqual(events.slice(0, 2).map(([name]) => name).sort(), ['$pageview', 'desktop state changed']);
    assert.deepEqual(events.slice(2), [['interaction performed', 'click', 'button'], ['$pageleave', null, null]]);
    // The next page's batch leaves on the 5-second tick and reaches the ingestion host.
    for (let i = 0; i < 200 && received.length === 0; i += 1) await main.waitForTimeout(50);
    assert.equal(received.length, 1);
    const [batch] = received;
    assert.equal(batch.url, `${deployment.analyticsHost}/batch/`);
    assert.equal(batch.type, 'application/json');
    assert.equal(batch.body.api_key, 'e2e-token');
    assert.deepEqual(batch.body.batch.map((e) => e.event).sort(), ['$pageview', 'desktop state changed']);
    assert.ok(batch.body.batch.every((e) => e.properties.route_key === '/:id'));
    await context.close();
});
