// The onboarding window in Chromium: its screens in both languages and themes, the flow from sign-in
// to the completion card against a scripted host, the network help and the shell's dismissal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, consoleErrors, openContext, openSurface, shoot, picturesShown, sentOperations, emitState, scriptHost } from './harness.mjs';
import { screens, fixture } from '../fixtures/screens.mjs';

useBrowser();

const state = (/** @type {string} */ name, extra = {}) => fixture('onboarding', name, { revision: 5, ...extra });
const width = (page) => page.evaluate(() => document.documentElement.clientWidth);
const settled = (page) => page.waitForFunction(() => window.__fake.fitting === 0);

test('every onboarding screen in both languages and themes at the window size', async () => {
    for (const [language, theme] of [['en', 'light'], ['ru', 'light'], ['en', 'dark'], ['ru', 'dark']]) {
        const context = await openContext(theme);
        const welcome = await openSurface(context, 'welcome', state('start', { language }));
        for (const name of Object.keys(screens.onboarding)) {
            await emitState(welcome, state(name, { language }));
            assert.ok(await picturesShown(welcome), `${name}: a picture did not load`);
            await settled(welcome);
            assert.equal(await width(welcome), name === 'complete' ? 340 : 480, name);
            await shoot(welcome, `onboarding-${name}-${language}-${theme}`);
        }
        await context.close();
    }
    assert.deepEqual(consoleErrors, []);
});

test('sign in, access, setup and the first connection without further clicks', async () => {
    const context = await openContext();
    const welcome = await openSurface(context, 'welcome', state('start'));
    await scriptHost(welcome, {
        signIn: state('browser'),
        redeemPromo: state('permission'),
        setup: state('connecting', { phase: 'disconnected', setupComplete: true }),
        connect: state('complete'),
    });
    await welcome.click('[data-action="signIn"]');
    await welcome.waitForSelector('.first[data-phase="signingIn"]');
    // The browser finishes; the account has no access yet.
    await emitState(welcome, state('access'));
    await welcome.fill('#promo-input', 'spring-25');
    await welcome.click('[data-action="redeemPromo"]');
    await welcome.waitForSelector('.first[data-phase="setup"]');
    assert.match(await welcome.textContent('.lead'), /“Yes”/);
    await welcome.click('[data-action="onboarding-setup"]');
    // The host reports a finished setup; the page connects by itself and shows the completion card.
    await welcome.waitForSelector('.onboarding-complete');
    assert.deepEqual(await sentOperations(welcome), ['status', 'signIn', 'redeemPromo', 'setup', 'connect']);
    assert.equal(await welcome.getAttribute('html', 'data-completion'), 'true');
    await settled(welcome);
    assert.equal(await width(welcome), 340);
    await welcome.click('[data-action="onboarding-controls"]');
    assert.deepEqual(await welcome.evaluate(() => window.__fake.calls.filter((c) => c.command === 'open_surface').map((c) => c.args)), [{ label: 'main' }]);
    // Leaving the completion card widens the window again and fits it afresh.
    await emitState(welcome, state('network-help'));
    await settled(welcome);
    assert.equal(await width(welcome), 480);
    assert.equal(await welcome.getAttribute('html', 'data-completion'), 'false');
    await context.close();
});

test('network help names both programs; the shell dismissing the window stops the driver', async () => {
    const context = await openContext();
    const welcome = await openSurface(context, 'welcome', state('network-help'));
    assert.equal(await welcome.textContent('#welcome-title'), 'Check other VPNs');
    assert.deepEqual(await welcome.$$eval('.network-conflicts li', (items) => items.map((li) => li.textContent)), [
        'Other VPNothervpn.exe · PID 4120Running VPN or DNS app',
        'DNS Shielddnsshield.exe · PID 2288Owns a local DNS listener',
    ]);
    await welcome.click('.more-checks summary');
    assert.equal(await welcome.isVisible('.more-checks ol'), true);

    await scriptHost(welcome, { signIn: state('browser') });
    await emitState(welcome, state('start'));
    await welcome.click('[data-action="signIn"]');
    await welcome.waitForSelector('.first[data-phase="signingIn"]');
    await welcome.evaluate(() => window.__fake.emit('onboarding-dismissed', null));
    await emitState(welcome, state('connecting', { phase: 'disconnected', setupComplete: true }));
    await welcome.waitForSelector('.first[data-phase="disconnected"]');
    await welcome.waitForTimeout(100);
    assert.deepEqual(await sentOperations(welcome), ['status', 'signIn']);
    await context.close();
});
