// The onboarding window in jsdom: its screens by state, its actions, and the driver's timers on
// mocked clocks (approval polling, billing re-check).
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installDom, settle } from '../dom.mjs';
import { fixture, pictureStandIns } from '../fixtures/screens.mjs';

process.env.TZ = 'UTC';
const env = installDom({ surface: 'welcome' });
mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: Date.UTC(2025, 0, 15, 12, 0, 0) });
Object.assign(env.win, { setTimeout: globalThis.setTimeout, clearTimeout: globalThis.clearTimeout, setInterval: globalThis.setInterval });

const { store } = await import('../../src/store.js');
const { startPage } = await import('../../src/page.js');
const { registerPictures } = await import('../../src/helpers.js');
const { driver } = await import('../../src/onboarding.js');
const { app } = await import('../../src/surfaces/welcome.js');

registerPictures(pictureStandIns);
startPage(app, env.win);

const doc = env.win.document;
const root = /** @type {HTMLElement} */ (doc.getElementById('app'));
const $ = (/** @type {string} */ selector) => root.querySelector(selector);
const text = (/** @type {string} */ selector) => $(selector)?.textContent ?? null;
const click = (/** @type {string} */ selector) => /** @type {HTMLElement} */ ($(selector)).click();
const key = (/** @type {string} */ name) => doc.dispatchEvent(new env.win.KeyboardEvent('keydown', { key: name, bubbles: true }));
let revision = 10;

const answered = new Set();
const hostCalls = () => env.calls.filter((c) => c.command === 'host_request');
const sent = () => hostCalls().map((c) => c.args.action.operation);
const count = (/** @type {string} */ operation) => sent().filter((o) => o === operation).length;
const polls = () => count('status') - 1;
/** Settles the oldest unanswered host request for an operation. */
async function respond(/** @type {string} */ operation, /** @type {unknown} */ reply, reject = false) {
    const call = hostCalls().find((c) => c.args.action.operation === operation && !answered.has(c));
    assert.ok(call, `no ${operation} request waiting`);
    answered.add(call);
    if (reject) call.reject(reply);
    else call.resolve(reply);
    await settle();
}
/** @param {Record<string, unknown>} state */
const next = (state) => ({ ...state, revision: ++revision });
async function emit(/** @type {Record<string, unknown>} */ state) {
    env.listeners['vpn-state'](next(state));
    await settle();
}
/** @param {Record<string, unknown>} state */
async function show(state) {
    store.state = /** @type {any} */ (next(state));
    store.render();
    await settle();
}
/** Answers every request still waiting with a fresh state. */
async function answerAll(/** @type {() => unknown} */ reply) {
    for (const call of hostCalls().filter((c) => !answered.has(c))) {
        answered.add(call);
        call.resolve(reply());
    }
    await settle();
}
async function tick(/** @type {number} */ ms) {
    mock.timers.tick(ms);
    await settle();
}

await respond('status', fixture('onboarding', 'start', { revision: 1 }));

test('screens by phase, error, access, set-up state and language', async () => {
    const cases = [
        // fixture, extra, title, lead, primary [action, label], secondary action, detail pattern
        ['start', {}, 'Turn on Talvo', /^Sign in\. Talvo will connect/, ['signIn', 'Sign in and connect'], null, null],
        ['start', { error: 'login_failed' }, 'Turn on Talvo', /^Sign in/, ['signIn', 'Sign in and connect'], null, /^Sign-in couldn’t be completed/],
        ['browser', {}, 'Continue in your browser', /^We opened the sign-in page/, ['reopenSignIn', 'Open the browser again'], 'cancelSignIn', /Waiting for your browser…$/],
        ['access', {}, 'Activate access', /^Get a subscription/, ['openBilling', 'Subscription'], 'onboarding-check-access', /^alex@example\.comUse another accountPromo code/],
        ['access', { access: 'expired', grantExpiresAt: 1735689600, language: 'ru', error: 'promo_invalid' }, 'Доступ закончился', /^1 января$/,
            ['openBilling', 'Продлить доступ'], 'onboarding-check-access', /Такой промокод не найден/],
        ['access', { access: 'suspended' }, 'Access paused', /^Contact support/, null, 'admit', null],
        ['permission', { systemLanguage: 'ru' }, 'Allow network setup', /^Choose “Да” in the Windows prompt/, ['onboarding-setup', 'Continue'], 'onboarding-later', /^Windows will ask/],
        ['permission', { language: 'ru', systemLanguage: undefined }, 'Разрешите настройку сети', /^Нажмите «Да»/, ['onboarding-setup', 'Продолжить'], 'onboarding-later', /^Windows запросит/],
        ['permission', { language: 'ru', systemLanguage: 'en', setupState: 'missing' }, 'Разрешите настройку сети', /^Нажмите «Yes»/, ['onboarding-setup', 'Продолжить'], 'onboarding-later', /^Windows запросит/],
        ['cancelled', {}, 'Allow network setup', /^Choose/, ['onboarding-setup', 'Continue'], 'onboarding-later', /^Setup was cancelled\. You can try again\.Windows will ask/],
        ['repair', {}, 'Service isn’t responding', /^Talvo needs to repair/, ['onboarding-setup', 'Restart the service'], 'onboarding-later', null],
        ['permission', { phase: 'update' }, 'Update needed', /^Talvo needs to update/, ['onboarding-setup', 'Update'], 'onboarding-later', /^Windows will ask/],
        ['permission', { updateRequired: true, error: 'setupFailed' }, 'Update needed', /^Talvo needs to update/, ['onboarding-setup', 'Update'], 'onboarding-later', /^The background service didn’t start/],
        ['reboot', {}, 'Allow network setup', /^Restart Windows to finish/, null, 'admit', null],
        ['reboot', { language: 'ru' }, 'Разрешите настройку сети', /^Перезагрузите Windows/, null, 'admit', null],
        ['connecting', {}, 'Talvo is waking up…', /^This usually takes/, null, 'disconnect', null],
        ['connecting', { phase: 'updating', error: 'updateFailed' }, 'Updating…', /^Installing…$/, null, null, /^The update didn’t finish/],
        ['start', { phase: 'disconnected', username: 'alex' }, 'Talvo is resting', /^Using your normal network\.$/, ['connect', 'Wake Talvo up'], null, null],
        ['network-help', {}, 'Check other VPNs', /^Network settings conflict/, ['connect', 'Try again'], null, /^Check these appsOther VPN/],
        ['network-help', { error: 'dnsUnavailable', language: 'ru' }, 'Не удалось проверить DNS', /^Талво не смог проверить DNS/, ['connect', 'Попробовать снова'], null, /Проверьте эти приложения/],
        ['network-help', { error: 'routingFailed', networkConflicts: [] }, 'VPN couldn’t start', /^VPN couldn’t start on this device/, ['connect', 'Try again'], null, /^The system did not identify/],
        ['network-help', { error: 'tunnelStartFailed' }, 'Talvo curled up', /^VPN couldn’t connect/, ['connect', 'Try again'], null, null],
        ['start', { remoteUpdateRequired: true }, 'Update required', /^This version of Talvo/, ['update', 'Update now'], null, null],
    ];
    for (const [name, extra, title, lead, primary, secondary, detail] of cases) {
        const label = `${name} ${JSON.stringify(extra)}`;
        await show(fixture('onboarding', /** @type {string} */ (name), /** @type {any} */ (extra)));
        assert.equal($('.first.onboarding')?.getAttribute('data-phase'), store.state.phase, label);
        assert.equal(text('#welcome-title'), title, label);
        assert.match(text('.lead') ?? '', /** @type {RegExp} */ (lead), label);
        const buttons = [...root.querySelectorAll('.first > .actions button')];
        const first = buttons.find((b) => b.classList.contains('pro'));
        assert.deepEqual(first ? [first.getAttribute('data-action'), first.textContent] : null, primary, label);
        assert.equal(buttons.find((b) => b.classList.contains('secondary'))?.getAttribute('data-action') ?? null, secondary, label);
        if (detail) assert.match(text('.detail') ?? '', /** @type {RegExp} */ (detail), label);
        else if (name !== 'access') assert.equal($('.detail'), null, label);
        assert.equal(doc.documentElement.getAttribute('data-completion'), 'false');
    }
    // The network help, the permission note and the contextual support link.
    await show(fixture('onboarding', 'network-help'));
    assert.ok($('.first')?.classList.contains('network-help'));
    assert.deepEqual([...root.querySelectorAll('.network-conflicts li')].map((li) => li.children[1].textContent),
        ['othervpn.exe · PID 4120', 'dnsshield.exe · PID 2288']);
    assert.equal(text('.more-checks summary'), 'More checks');
    assert.equal(root.querySelectorAll('.more-checks li').length, 2);
    assert.equal($('[data-action="open-support"]')?.getAttribute('data-contextual'), 'true');
    await show(fixture('onboarding', 'start'));
    assert.equal($('[data-action="open-support"]')?.hasAttribute('data-contextual'), false);
    assert.deepEqual([...root.querySelectorAll('[data-language]')].map((b) => [b.textContent, b.getAttribute('aria-pressed')]),
        [['Русский', 'false'], ['English', 'true']]);
    await show(fixture('onboarding', 'repair'));
    assert.equal($('.permission-note'), null);

    await show(fixture('onboarding', 'complete'));
    assert.equal($('.first'), null);
    assert.ok($('section.onboarding-complete[role="dialog"]'));
    assert.equal(text('#welcome-title'), 'VPN is on');
    assert.equal($('.tray')?.getAttribute('aria-label'), 'Талво VPN');
    assert.equal(doc.documentElement.getAttribute('data-completion'), 'true');
    await show(fixture('onboarding', 'complete', { remoteUpdateRequired: true }));
    assert.equal(text('#welcome-title'), 'Update required');
    assert.equal(doc.documentElement.getAttribute('data-completion'), 'false');
    // A title from the state is escaped, its line feeds become breaks.
    await show(fixture('onboarding', 'network-help', { error: 'conflictingNetwork', networkConflicts: [{ name: '<script>x</script>', process: 'a\nb', pid: 1 }] }));
    assert.equal(root.querySelectorAll('.network-conflicts script').length, 0);
    assert.equal(text('.network-conflicts strong'), '<script>x</script>');
});

test('actions: intents, account switch, later, controls and Escape', async () => {
    answered.clear();
    env.calls.length = 0;
    await show(fixture('onboarding', 'start'));
    store.promo = ' code-1 ';
    click('[data-action="signIn"]');
    assert.deepEqual(driver.intent, { kind: 'connect', account: null });
    assert.deepEqual(hostCalls().at(-1)?.args.action, { operation: 'signIn', promoCode: 'CODE-1' });
    await respond('signIn', fixture('onboarding', 'browser', { revision: ++revision }));
    // Escape while signing in stops the driver before the cancel goes out.
    key('Escape');
    assert.deepEqual(driver.intent, { kind: 'idle' });
    assert.equal(sent().at(-1), 'cancelSignIn');
    await respond('cancelSignIn', fixture('onboarding', 'start', { revision: ++revision }));

    await show(fixture('onboarding', 'permission', { busy: true }));
    click('[data-action="onboarding-setup"]');
    assert.equal(count('setup'), 0, 'not while the host is busy');
    await show(fixture('onboarding', 'permission'));
    click('[data-action="onboarding-setup"]');
    assert.deepEqual(driver.intent, { kind: 'setup', account: 'alex@example.com' });
    assert.equal(count('setup'), 1);
    await respond('setup', fixture('onboarding', 'permission', { revision: ++revision }));
    key('Escape');
    assert.deepEqual(driver.intent, { kind: 'idle' });
    assert.equal(env.calls.filter((c) => c.command === 'dismiss_onboarding').length, 1);

    await show(fixture('onboarding', 'access'));
    click('[data-action="onboarding-check-access"]');
    assert.deepEqual([driver.intent.kind, sent().at(-1)], ['connect', 'admit']);
    await respond('admit', fixture('onboarding', 'access', { revision: ++revision }));
    store.promo = 'TYPED';
    click('[data-action="onboarding-switch-account"]');
    assert.deepEqual([driver.intent.kind, sent().at(-1), store.promo], ['idle', 'switchAccount', '']);
    await respond('switchAccount', fixture('onboarding', 'start', { revision: ++revision }));
    click('[data-language="ru"]');
    assert.deepEqual(hostCalls().at(-1)?.args.action, { operation: 'settings', language: 'ru' });
    await respond('settings', fixture('onboarding', 'start', { revision: ++revision, language: 'ru' }));

    await show(fixture('onboarding', 'complete'));
    click('[data-action="onboarding-controls"]');
    assert.deepEqual(env.calls.filter((c) => c.command === 'open_surface').map((c) => c.args), [{ label: 'main' }]);
});

test('the driver connects on its own once set-up completes, never while a request is in flight', async () => {
    answered.clear();
    env.calls.length = 0;
    await show(fixture('onboarding', 'access', { access: 'active', phase: 'setup', setupState: 'ready', setupComplete: false }));
    click('[data-action="onboarding-setup"]');
    assert.equal(count('setup'), 1);
    // States published while the request runs do not make the driver send.
    await emit(fixture('onboarding', 'connecting', { phase: 'disconnected', setupComplete: true }));
    assert.equal(count('connect'), 0);
    await respond('setup', fixture('onboarding', 'connecting', { phase: 'disconnected', setupComplete: true, revision: ++revision }));
    assert.equal(count('connect'), 1);
    assert.deepEqual(driver.intent, { kind: 'idle' });
    await respond('connect', fixture('onboarding', 'complete', { revision: ++revision }));
});

test('a setup the service could not take is re-sent when the retry timer fires', async () => {
    answered.clear();
    env.calls.length = 0;
    await show(fixture('onboarding', 'permission'));
    click('[data-action="onboarding-setup"]');
    await respond('setup', 'serviceUnavailable', true);
    assert.equal(store.state.error, 'serviceUnavailable');
    await tick(249);
    assert.equal(count('setup'), 1);
    await tick(1);
    assert.equal(count('setup'), 2);
    await respond('setup', 'serviceUnavailable', true);
    await tick(499);
    assert.equal(count('setup'), 2);
    await tick(1);
    assert.equal(count('setup'), 3);
    // Any other answer ends the intent and its timer.
    await respond('setup', 'setupFailed', true);
    await tick(5000);
    assert.equal(count('setup'), 3);
    assert.deepEqual(driver.intent, { kind: 'idle' });
});

test('approval polling: growing delays, focus polls at once, one chain, restart at 250 ms', async () => {
    answered.clear();
    env.calls.length = 0;
    const pendingApproval = () => fixture('onboarding', 'permission', { error: 'approvalRequired', setupState: 'approvalRequired', revision: ++revision });
    await show(fixture('onboarding', 'permission'));
    click('[data-action="onboarding-setup"]');
    await respond('setup', pendingApproval());
    assert.equal(driver.watchingApproval, true);
    const before = polls();
    /** The next poll goes out exactly `ms` after the previous one settled. */
    async function pollAfter(/** @type {number} */ ms, reply = pendingApproval()) {
        const seen = count('status');
        await tick(ms - 1);
        assert.equal(count('status'), seen, `not before ${ms} ms`);
        await tick(1);
        assert.equal(count('status'), seen + 1, `after ${ms} ms`);
        await respond('status', reply);
    }
    for (const delay of [250, 500, 1000, 2000, 2000]) await pollAfter(delay);
    assert.equal(polls() - before, 5);

    // Focus asks at once.
    await tick(700);
    env.win.dispatchEvent(new env.win.Event('focus'));
    await tick(0);
    assert.equal(polls() - before, 6);

    // A state arriving while a poll is in flight (one that renders) starts no second chain.
    await emit({ ...pendingApproval(), devices: [{ id: 'd1' }] });
    await tick(5000);
    assert.equal(polls() - before, 6);
    await respond('status', pendingApproval());
    await pollAfter(2000);

    // Approval given: the driver sends "setup" and polling stops; a new wait starts again at 250 ms.
    await tick(2000);
    await respond('status', fixture('onboarding', 'permission', { error: 'approvalRequired', setupState: 'ready', revision: ++revision }));
    assert.equal(count('setup'), 2);
    const stopped = polls();
    await tick(10_000);
    assert.equal(polls(), stopped);
    await respond('setup', pendingApproval());
    await pollAfter(250);
    // A failed poll is ignored and the chain goes on.
    await tick(500);
    await respond('status', 'serviceUnavailable', true);
    await pollAfter(1000);
    // Leaving the flow stops it.
    click('[data-action="onboarding-later"]');
    await show(fixture('onboarding', 'permission', { error: 'approvalRequired', setupState: 'approvalRequired' }));
    const left = polls();
    await tick(10_000);
    assert.equal(polls(), left);
});

test('billing re-check: every 15 s for ten minutes while visible and idle, and on focus', async () => {
    answered.clear();
    env.calls.length = 0;
    let visibility = 'visible';
    Object.defineProperty(doc, 'visibilityState', { get: () => visibility, configurable: true });
    const access = () => fixture('onboarding', 'access', { access: 'expired', revision: ++revision });
    await show(access());
    // Line the 15 s timer up with the click.
    await tick(15_000 - (Date.now() % 15_000));
    click('[data-action="openBilling"]');
    assert.deepEqual([sent().at(-1), driver.intent.kind], ['openBilling', 'connect']);
    await respond('openBilling', access());
    await tick(15_000);
    assert.equal(count('admit'), 1);
    await respond('admit', access());
    visibility = 'hidden';
    await tick(15_000);
    assert.equal(count('admit'), 1, 'not while hidden');
    visibility = 'visible';
    await tick(15_000);
    assert.equal(count('admit'), 2);
    await tick(15_000);
    assert.equal(count('admit'), 2, 'not while a request is in flight');
    await respond('admit', access());
    for (let n = 5; n <= 40; n += 1) {
        await tick(15_000);
        await answerAll(access);
    }
    assert.equal(count('admit'), 2 + 35);
    await tick(15_000);
    assert.equal(count('admit'), 37, 'the ten minutes are over');
    env.win.dispatchEvent(new env.win.Event('focus'));
    assert.equal(count('admit'), 38, 'a focus checks whatever the deadline');
    await answerAll(access);

    // "Not now" and the shell's dismissal both end the re-check window.
    const later = async () => {
        await show(fixture('onboarding', 'permission'));
        click('[data-action="onboarding-later"]');
    };
    for (const stop of [later, async () => env.listeners['onboarding-dismissed'](null)]) {
        await show(access());
        click('[data-action="openBilling"]');
        await answerAll(access);
        await stop();
        assert.deepEqual(driver.intent, { kind: 'idle' });
        await show(access());
        const admits = count('admit');
        for (let n = 0; n < 4; n += 1) {
            await tick(15_000);
            await answerAll(access);
        }
        assert.equal(count('admit'), admits);
    }
});
