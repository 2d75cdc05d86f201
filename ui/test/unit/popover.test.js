// The popover rendered from state fixtures in jsdom: hero rows, the session cards, the update offer,
// escaping, the setup review gate and start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installDom, settle } from '../dom.mjs';
import { fixture, pictureStandIns } from '../fixtures/screens.mjs';

process.env.TZ = 'UTC';
const env = installDom({ surface: 'main' });
// The statistics ticker's timing is covered end to end; here its timer is only recorded, so that
// it neither runs nor keeps the process alive.
const intervals = new Map();
let nextInterval = 0;
env.win.setInterval = /** @type {any} */ ((/** @type {unknown} */ _, /** @type {number} */ ms) => {
    intervals.set(++nextInterval, ms);
    return nextInterval;
});
env.win.clearInterval = /** @type {any} */ ((/** @type {number} */ id) => intervals.delete(id));
let visibility = 'hidden';
Object.defineProperty(env.win.document, 'visibilityState', { configurable: true, get: () => visibility });

const { store, popoverUi, acceptState } = await import('../../src/store.js');
const { startPage } = await import('../../src/page.js');
const { review } = await import('../../src/render.js');
const { registerPictures } = await import('../../src/helpers.js');
const { popover } = await import('../../src/views/popover.js');
const { setupReviewPage } = await import('../../src/views/setup-review.js');

registerPictures(pictureStandIns);
review.render = setupReviewPage;
startPage({ render: () => popover(), title: () => 'Талво VPN', agentErrorText: () => '' }, env.win);

const doc = env.win.document;
const root = /** @type {HTMLElement} */ (doc.getElementById('app'));
const $ = (/** @type {string} */ selector) => root.querySelector(selector);
const text = (/** @type {string} */ selector) => $(selector)?.textContent ?? null;
let revision = 100;

/**
 * @param {Record<string, unknown>} state
 * @param {{ pending?: number }} [options]
 */
function show(state, { pending = 0 } = {}) {
    revision += 1;
    store.state = /** @type {any} */ ({ ...state, revision });
    store.pending = pending;
    store.render();
}

/** [action, disabled] of every button in a block. */
const buttons = (/** @type {string} */ selector) => [...root.querySelectorAll(`${selector} button`)]
    .map((b) => [b.getAttribute('data-action'), /** @type {HTMLButtonElement} */ (b).disabled]);
const sent = () => env.calls.filter((c) => c.command === 'host_request').map((c) => c.args.action.operation);

test('a failed start-up status request leaves a newer state from the shell in place', async () => {
    const status = env.calls.find((c) => c.command === 'host_request');
    assert.ok(status);
    env.listeners['vpn-state'](fixture('heroes', 'connected', { revision: 7 }));
    status.reject('serviceUnavailable');
    await settle();
    assert.equal(store.state.phase, 'connected');
    assert.equal(store.state.error, null);
    assert.equal(text('.hero h1'), 'Talvo is on');
    assert.equal($('.alert'), null);
});

test('the statistics ticker runs only while the window is visible and catches up when shown', () => {
    const tickers = () => [...intervals.values()].filter((ms) => ms === 1000).length;
    // The popover's window starts hidden.
    assert.equal(tickers(), 0);
    show(fixture('heroes', 'connected', { connectedSince: Math.floor(Date.now() / 1000) - 65 }));
    const session = /** @type {HTMLElement} */ ($('#session-time'));
    session.textContent = 'stale';
    const setVisibility = (/** @type {string} */ value) => {
        visibility = value;
        doc.dispatchEvent(new env.win.Event('visibilitychange'));
    };
    setVisibility('visible');
    assert.equal(tickers(), 1);
    assert.match(session.textContent ?? '', /^0:01:0\d$/, 'caught up at once');
    setVisibility('visible');
    assert.equal(tickers(), 1, 'one ticker, however often the page is told');
    setVisibility('hidden');
    assert.equal(tickers(), 0);
});

test('hero rows: tone, picture, title and buttons by state', () => {
    const rows = [
        // fixture, pending, tone, picture, title, hero buttons
        ['updating', 0, 'con', 'connecting moving', 'Updating…', []],
        ['required-update', 0, 'err', 'offline', 'Update required', [['update', false], ['open-support', false]]],
        ['busy', 0, 'con', 'connecting moving', 'Talvo is finishing the previous step', [['connect', false], ['open-support', false]]],
        ['busy', 1, 'con', 'connecting moving', 'Talvo is finishing the previous step', [['disconnect', false], ['open-support', false]]],
        ['disconnected', 1, 'con', 'connecting moving', 'Talvo is finishing the previous step', [['disconnect', false]]],
        ['loading', 0, '', 'sleeping-head', 'Talvo VPN', []],
        ['signed-out', 0, '', 'walking', 'Welcome to Talvo', [['signIn', false]]],
        ['signing-in', 1, 'con', 'connecting moving', 'Signing in…', [['cancelSignIn', false]]],
        ['suspended', 0, 'err', 'offline', 'Access paused', [['admit', false]]],
        ['access-ended', 0, '', 'app-icon', 'Access ended', [['redeemPromo', false], ['openBilling', false], ['admit', false]]],
        ['unreachable', 0, 'err', 'offline', 'Service isn’t responding', [['setup', false], ['open-support', false]]],
        ['setup', 1, '', 'smart-routing', 'One last step', [['setup', true]]],
        ['connected', 1, 'on', 'connected', 'Talvo is on', [['disconnect', false]]],
        ['connecting', 0, 'con', 'connecting moving', 'Talvo is waking up…', [['disconnect', false]]],
        ['disconnecting', 0, 'con', 'sleeping-head', 'Disconnecting…', [[null, true]]],
        ['failed', 0, 'err', 'offline', 'Talvo curled up', [['connect', false], ['open-support', false]]],
        ['disconnected', 0, '', 'sleeping-head', 'Talvo is resting', [['connect', false]]],
    ];
    for (const [name, pending, tone, picture, title, heroButtons] of rows) {
        const label = `${name} pending ${pending}`;
        show(fixture('heroes', /** @type {string} */ (name)), { pending: /** @type {number} */ (pending) });
        const hero = /** @type {HTMLElement} */ ($('.hero[data-key="hero"]'));
        const tones = ['on', 'con', 'err'].filter((t) => hero.classList.contains(t));
        assert.deepEqual(tones, tone ? [tone] : [], label);
        const image = /** @type {HTMLImageElement} */ (hero.querySelector('img'));
        const [file] = image.getAttribute('src')?.match(/[\w-]+(?=\.png)/) ?? [];
        assert.equal([file, image.classList.contains('moving') ? 'moving' : ''].filter(Boolean).join(' '), picture, label);
        assert.equal(text('.hero h1'), title, label);
        assert.deepEqual(buttons('.hero'), heroButtons, label);
        // Quit waits for requests in flight; the stop buttons above never do.
        assert.equal(/** @type {HTMLButtonElement} */ ($('[data-action="quit"]')).disabled, pending > 0, label);
    }
});

test('hero details: session layout, subtitles, meters, hints and Russian phrases', () => {
    show(fixture('heroes', 'connected'));
    assert.ok($('.hero')?.classList.contains('connection'));
    assert.ok($('#session-time') && $('.card.routes') && $('.card.access'));
    assert.equal($('.alert'), null);
    show(fixture('heroes', 'failed'));
    assert.equal($('.hero')?.classList.contains('connection'), false);
    assert.equal($('#session-time'), null, 'a failed session shows no facts');
    assert.equal($('.alert'), null, 'the hero itself names a disconnected error');
    show(fixture('heroes', 'connecting', { error: 'node_unavailable' }));
    assert.equal(text('.alert p'), 'The VPN gateway is unavailable. Try again shortly.');
    show(fixture('heroes', 'required-update', { phase: 'connected' }));
    assert.equal($('.hero')?.classList.contains('connection'), false);

    for (const [progress, subtitle, width] of [
        [{ phase: 'downloading', percent: 42 }, 'Downloading…', '42%'],
        [{ phase: 'downloading', percent: 1 }, 'Downloading…', '4%'],
        [{ phase: 'downloading', percent: 250 }, 'Downloading…', '100%'],
        [{ phase: 'verifying' }, 'Verifying…', null],
        [null, 'Installing…', null],
    ]) {
        show(fixture('heroes', 'updating', { phase: 'restarting', updateProgress: progress }));
        assert.equal(text('.hero .sub'), subtitle);
        assert.equal(/** @type {HTMLElement | null} */ ($('.hero .meter span'))?.style.width ?? null, width);
    }
    // Setup hints; the host itself never writes the first two words.
    for (const [setupState, hint] of [['approvalRequired', 'Approve the Windows administrator prompt to continue.'],
        ['rebootRequired', 'Restart Windows to finish installing Талво VPN.'], ['starting', 'Review setup before the Windows prompt.']]) {
        show(fixture('heroes', 'setup', { setupState }));
        assert.equal(text('.hero .hint'), hint);
    }
    show(fixture('heroes', 'setup', { phase: 'update' }));
    assert.deepEqual([text('.hero h1'), text('.hero [data-action="setup"]')], ['Update needed', 'Update']);

    const russian = [
        ['busy', 'Талво завершает предыдущий шаг', 'Талво ещё завершает предыдущее действие. Немного подождите.'],
        ['connecting', 'Талво просыпается…', 'Обычно это занимает несколько секунд.'],
        ['failed', 'Талво свернулся', 'Сетевые настройки конфликтуют с Талво. Причиной может быть другой VPN или сетевой фильтр.'],
        ['disconnected', 'Талво отдыхает', 'Сейчас работает обычная сеть.'],
    ];
    for (const [name, title, subtitle] of russian) {
        show(fixture('heroes', name, { language: 'ru' }));
        assert.deepEqual([text('.hero h1'), text('.hero .sub')], [title, subtitle], name);
        if (name === 'failed') assert.equal(text('.hero [data-action="connect"]'), 'Попробовать снова');
    }
    assert.equal($('.pfoot .account')?.getAttribute('aria-label'), 'Аккаунт: alex@example.com');
});

test('routing card: shown rules, lanes and pending notes', () => {
    const rule = (/** @type {string} */ pattern, enabled = true) => ({ id: pattern, pattern, enabled });
    const cases = [
        ['three applied', { appliedRules: [rule('*.ru'), rule('*.by'), rule('x.com', false), rule('mail.ru')] }, 'Everything else', '*.ru, *.by and 1 more', '*.ru, *.by, mail.ru', false],
        ['one applied', { appliedRules: [rule('*.ru')], rules: [rule('a.com'), rule('b.com')] }, 'Everything else', '*.ru', '*.ru', false],
        ['applied absent', { appliedRules: undefined }, 'All traffic', null, null, true],
        ['applied null', { appliedRules: null }, 'All traffic', null, null, true],
        ['applied empty', { appliedRules: [] }, 'All traffic', null, null, false],
        ['filtering off', { phase: 'disconnected', filteringEnabled: false }, 'All traffic', null, null, false],
        ['saved rules', { phase: 'disconnected', appliedRules: undefined, rules: [rule('*.ru'), rule('a.ru'), rule('b.ru')] }, 'Everything else', '*.ru, a.ru and 1 more', '*.ru, a.ru, b.ru', false],
    ];
    for (const [name, extra, vpnLabel, directLabel, tooltip, pendingHint] of cases) {
        show(fixture('heroes', 'connected', /** @type {any} */ (extra)));
        assert.equal(text('.lane.vpn .lane-label'), vpnLabel, name);
        assert.equal(text('.lane.direct .lane-label'), directLabel, name);
        assert.equal($('.lane.direct')?.getAttribute('title') ?? null, tooltip, name);
        assert.equal(root.querySelectorAll('.fork path').length, directLabel ? 2 : 1, name);
        assert.equal($('.lanes')?.classList.contains('idle'), store.state.phase !== 'connected', name);
        assert.equal(text('.routes .hint'), pendingHint ? 'Exceptions awaiting apply' : null, name);
    }
    show(fixture('heroes', 'connected', { rulesPending: true, filteringEnabled: false }));
    assert.match(text('.routes .note p') ?? '', /^Saved on this device/);
    assert.deepEqual(buttons('.routes'), [['toggle-filtering', false], ['retry-rules', false], ['open-settings', false]]);
    assert.equal($('[data-action="toggle-filtering"]')?.getAttribute('aria-checked'), 'false');
    show(fixture('heroes', 'connecting', { rulesPending: true }));
    assert.deepEqual(buttons('.routes'), [['toggle-filtering', true], ['retry-rules', true], ['open-settings', false]]);
});

test('access card: end date, days left and meter', () => {
    const now = Math.floor(Date.now() / 1000);
    for (const [expires, left, right, width] of [
        [now + 45 * 86_400 - 60, /^Access until /, '45 days left', '100%'],
        [now + 15 * 86_400 - 60, /^Access until /, '15 days left', '50%'],
        [now - 60, /^Access until /, 'Ends today', '3%'],
        [null, /^Access active$/, 'No end date', null],
    ]) {
        show(fixture('heroes', 'connected', { grantExpiresAt: expires }));
        assert.match(text('.access-line span') ?? '', left);
        assert.equal(text('.access-line .days'), right);
        assert.equal(/** @type {HTMLElement | null} */ ($('.access .meter span'))?.style.width ?? null, width);
    }
    assert.deepEqual(buttons('.access'), [['openBilling', false], ['open-promo', false]]);
    popoverUi.promoOpen = true;
    show(fixture('heroes', 'connected'));
    assert.deepEqual(buttons('.access'), [['redeemPromo', false]]);
    popoverUi.promoOpen = false;
    // No card without active access or outside a session.
    show(fixture('heroes', 'connected', { access: 'expired' }));
    assert.equal($('.card.access'), null);
    show(fixture('heroes', 'failed'));
    assert.equal($('.card.access'), null);
});

test('update offer: escaped version, hidden when an update is demanded or running', () => {
    const availableUpdate = { version: '<b>0.2.36</b>' };
    show(fixture('heroes', 'connected', { availableUpdate }));
    assert.equal(text('.card.update p'), 'Талво VPN <b>0.2.36</b> is available');
    assert.equal($('.card.update b'), null);
    for (const extra of [{ remoteUpdateRequired: true }, { phase: 'updating' }, { phase: 'restarting' }, { availableUpdate: null }]) {
        show(fixture('heroes', 'connected', { availableUpdate, ...extra }));
        assert.equal($('.card.update'), null, JSON.stringify(extra));
    }
});

test('conflict list: entries escaped, an unknown cause, only for network failures', () => {
    const hostile = [{ name: '<img src=x onerror=alert(1)>', process: '<b>evil</b>.exe', pid: '<i>7</i>', evidence: '"dnsListener"' },
        { name: 'DNS Shield', process: 'dnsshield.exe', pid: 2288, evidence: 'dnsListener' }];
    show(fixture('heroes', 'failed', { networkConflicts: hostile }));
    assert.equal(root.querySelectorAll('.network-conflicts img, .network-conflicts b, .network-conflicts i').length, 0);
    const items = [...root.querySelectorAll('.network-conflicts li')].map((li) => [...li.children].map((c) => c.textContent));
    assert.deepEqual(items, [
        ['<img src=x onerror=alert(1)>', '<b>evil</b>.exe · PID <i>7</i>', 'Running VPN or DNS app'],
        ['DNS Shield', 'dnsshield.exe · PID 2288', 'Owns a local DNS listener'],
    ]);
    assert.equal(text('.network-conflicts h2'), 'Check these apps');
    assert.match(text('.network-conflicts > p') ?? '', /^These processes may interfere/);
    for (const conflicts of ['none', undefined]) {
        show(fixture('heroes', 'failed', { error: 'dnsUnavailable', networkConflicts: conflicts }));
        assert.match(text('.network-conflicts') ?? '', /^The system did not identify an app/);
    }
    show(fixture('heroes', 'failed', { error: 'tunnelStartFailed' }));
    assert.equal($('.network-conflicts'), null);
});

test('setup review: opens instead of sending, lapses on a changed state, sends once on Continue', async () => {
    const key = (/** @type {string} */ name) => doc.dispatchEvent(new env.win.KeyboardEvent('keydown', { key: name, bubbles: true }));
    const click = (/** @type {string} */ action) => /** @type {HTMLElement} */ ($(`[data-action="${action}"]`)).click();
    const setup = fixture('heroes', 'setup');
    env.calls.length = 0;
    show(setup);
    click('setup');
    assert.ok($('.setup-review'));
    assert.equal($('.popover'), null, 'the review replaces the popover');
    assert.equal(doc.activeElement?.id, 'setup-title');
    assert.equal(text('#setup-title'), 'Allow VPN setup');
    assert.match(text('.setup-review .lead') ?? '', /^Талво VPN will install a background service/);
    assert.deepEqual(sent(), []);
    // Another set-up state word drops the review; nothing is sent for it.
    acceptState({ ...store.state, revision: ++revision, setupState: 'ready' });
    assert.equal($('.setup-review'), null);
    assert.equal(doc.activeElement?.getAttribute('data-action'), 'setup');
    // A request in flight drops it as well.
    click('setup');
    assert.ok($('.setup-review'));
    show(store.state, { pending: 1 });
    assert.equal($('.setup-review'), null);
    // Back and Escape close it without sending; Escape then hides the popover.
    show(setup);
    click('setup');
    click('cancel-setup');
    assert.equal($('.setup-review'), null);
    click('setup');
    key('Escape');
    assert.equal($('.setup-review'), null);
    assert.equal(env.calls.filter((c) => c.command === 'dismiss_popover').length, 0);
    key('Escape');
    assert.equal(env.calls.filter((c) => c.command === 'dismiss_popover').length, 1);
    // Continue sends exactly one "setup".
    click('setup');
    click('confirm-setup');
    assert.deepEqual(sent(), ['setup']);
    assert.equal($('.setup-review'), null);
    env.calls.find((c) => c.command === 'host_request')?.resolve(fixture('heroes', 'connected', { revision: ++revision }));
    await settle();
    assert.deepEqual(sent(), ['setup']);
});

test('setup review texts: restart and update variants in both languages', () => {
    const cases = [
        [{ setupState: 'unreachable' }, 'en', 'Allow service restart', / will restart the background service/, /^Restarting briefly/],
        [{ phase: 'update' }, 'en', 'Allow VPN setup', / will update a background service/, /^Updating the service/],
        [{ updateRequired: true }, 'ru', 'Разрешение на настройку VPN', / обновит фоновую службу/, /^Обновление службы/],
        [{}, 'ru', 'Разрешение на настройку VPN', / установит фоновую службу/, /^Разрешение нужно/],
    ];
    for (const [extra, language, title, lead, outcome] of cases) {
        show(fixture('heroes', 'setup', { ...extra, language }));
        /** @type {HTMLElement} */ ($('[data-action="setup"]')).click();
        assert.equal(text('#setup-title'), title);
        assert.match(text('.setup-review .lead') ?? '', lead);
        assert.match(text('.setup-review p.muted') ?? '', outcome);
        assert.match(text('.prompt-box') ?? '', /vpn-service\.exe/);
        /** @type {HTMLElement} */ ($('[data-action="cancel-setup"]')).click();
    }
});
