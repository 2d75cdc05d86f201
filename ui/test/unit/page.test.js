// The page as a whole in jsdom: start-up, the receive hook, health reports and the support hand-off.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installDom, settle } from '../dom.mjs';

const env = installDom({ surface: 'settings' });
env.win.localStorage.setItem('settings-tab', 'routing');
mock.timers.enable({ apis: ['setInterval', 'Date'], now: Date.UTC(2025, 0, 15, 12, 0, 0) });
// The page schedules its timers on the window it is given; point them at the mocked ones.
env.win.setInterval = /** @type {any} */ (globalThis.setInterval);
env.win.requestAnimationFrame = (cb) => { queueMicrotask(() => cb(0)); return 0; };

const { store, settingsUi, supportUi, popoverUi } = await import('../../src/store.js');
const { startPage, receiveState } = await import('../../src/page.js');
const { takeSupportRequest, openSupport } = await import('../../src/support.js');
const { settingsView, settingsTitle } = await import('../../src/views/settings.js');
const { agentErrorText } = await import('../../src/views/settings-support.js');

const calls = (command) => env.calls.filter((c) => c.command === command);

startPage({ render: settingsView, title: settingsTitle, agentErrorText }, env.win);

test('start-up: stored tab, agent status, status request and its failure', async () => {
    assert.equal(settingsUi.tab, 'routing');
    assert.equal(env.win.document.documentElement.getAttribute('data-surface'), 'settings');
    assert.ok(env.win.document.documentElement.hasAttribute('data-native'));
    assert.deepEqual(calls('agent_integration')[0].args, { target: 'cli', operation: 'status' });
    const status = calls('host_request')[0];
    assert.deepEqual(status.args, { action: { operation: 'status' } });
    assert.equal(store.pending, 0, 'the start-up request is not a page operation');
    status.reject('serviceUnavailable');
    await settle();
    assert.equal(store.state.phase, 'signedOut');
    assert.equal(store.state.error, 'serviceUnavailable');
    assert.equal(store.state.revision, 0);
    // The next real state wins because the failure state kept revision 0.
    env.listeners['vpn-state']({ revision: 1, phase: 'disconnected', language: 'en', error: null });
    assert.equal(store.state.phase, 'disconnected');
});

test('health reports: twenty errors per heartbeat, script errors carry their place', async () => {
    env.calls.length = 0;
    for (let i = 0; i < 25; i += 1) {
        env.win.dispatchEvent(new env.win.ErrorEvent('error', { filename: 'app://localhost/assets/index-ABC.js', lineno: 3, colno: 9 }));
    }
    const reports = calls('diagnostic_ui_event');
    assert.equal(reports.length, 20);
    assert.deepEqual(reports[0].args, { event: 'jsError', asset: 'index-ABC.js', line: 3, column: 9 });
    mock.timers.tick(60_000);
    assert.equal(calls('diagnostic_ui_event').at(-1)?.args.event, 'heartbeat');
    const img = env.win.document.createElement('img');
    env.win.document.body.append(img);
    img.dispatchEvent(new env.win.Event('error'));
    assert.deepEqual(calls('diagnostic_ui_event').at(-1)?.args, { event: 'resourceError' });
});

test('receive hook: traffic-only changes update the facts in place without rendering', (t) => {
    const base = { revision: 10, phase: 'connected', language: 'en', statisticsAvailable: true, receivedBytes: 0, sentBytes: 0, connectedSince: Date.now() / 1000 - 65 };
    const holder = env.win.document.createElement('div');
    holder.innerHTML = '<span id="session-time"></span><span id="received-total"></span><span id="sent-total"></span>';
    env.win.document.body.append(holder);
    let renders = 0;
    const render = store.render;
    t.after(() => { store.render = render; });
    store.render = () => { renders += 1; };
    const traffic = { ...base, revision: 11, receivedBytes: 1_048_576, sentBytes: 2048 };
    store.state = traffic;
    receiveState(traffic, base);
    assert.equal(renders, 0);
    assert.equal(env.win.document.getElementById('received-total')?.textContent, '1.0 MB');
    assert.equal(env.win.document.getElementById('sent-total')?.textContent, '2.0 KB');
    assert.equal(env.win.document.getElementById('session-time')?.textContent, '0:01:05');
    receiveState({ ...base, revision: 12, rulesPending: true }, base);
    assert.equal(renders, 1);
    // Gaining access closes the promo fields and forgets the typed code.
    popoverUi.promoOpen = true;
    settingsUi.promoOpen = true;
    store.promo = 'ABC';
    receiveState({ ...base, access: 'expired' }, base);
    receiveState({ ...base, access: 'active' }, { ...base, access: 'expired' });
    assert.equal(popoverUi.promoOpen, false);
    assert.equal(settingsUi.promoOpen, false);
    assert.equal(store.promo, '');
    holder.remove();
});

test('support requests are taken only within a minute and with a known topic', () => {
    const now = Date.now();
    store.state = { ...store.state, appVersion: '0.2.35' };
    const cases = [
        [{ topic: 'setup', at: now - 61_000 }, false],
        [{ topic: 'setup', at: now - 59_000 }, true],
        [{ topic: 'setup', at: now + 59_000 }, true],
        [{ topic: 'setup', at: now + 61_000 }, false],
        [{ topic: 'billing', at: now }, false],
        [{ topic: 'setup', at: String(now) }, false],
        ['not json', false],
        [null, false],
    ];
    for (const [record, taken] of cases) {
        const text = record === null ? null : typeof record === 'string' ? record : JSON.stringify(record);
        assert.equal(takeSupportRequest(text), taken, String(text));
    }
    assert.equal(supportUi.draft, 'Здравствуйте! Не получается настроить Талво VPN. Помогите, пожалуйста.\n\nТалво VPN 0.2.35, Windows.');
    assert.equal(supportUi.contextual, true);
    for (const [version, ending] of [['0.2', 'Талво VPN, Windows.'], [undefined, 'Талво VPN, Windows.'], ['1.2.3-beta', 'Талво VPN, Windows.']]) {
        store.state = { ...store.state, appVersion: version };
        takeSupportRequest(JSON.stringify({ topic: 'connection', at: now }));
        assert.ok(supportUi.draft.endsWith(`\n\n${ending}`), String(version));
    }
    takeSupportRequest(JSON.stringify({ topic: 'general', at: now }));
    assert.equal(supportUi.draft, '');
    assert.equal(supportUi.contextual, false);
});

test('openSupport on settings applies at once, writes both keys and renders', () => {
    store.state = { ...store.state, phase: 'access', revision: 50, remoteUpdateRequired: false };
    settingsUi.tab = 'general';
    openSupport(true);
    assert.equal(settingsUi.tab, 'support');
    assert.equal(env.win.localStorage.getItem('settings-tab'), 'support');
    assert.equal(JSON.parse(env.win.localStorage.getItem('support-request') ?? '{}').topic, 'access');
    assert.ok(supportUi.draft.startsWith('Здравствуйте! Не получается активировать доступ'));
    const area = /** @type {HTMLTextAreaElement} */ (env.win.document.getElementById('support-draft'));
    assert.equal(area.value, supportUi.draft);
    assert.equal(calls('open_surface').length, 0);
});

test('settings follows the tab chosen in another window without writing it back', () => {
    env.calls.length = 0;
    store.state = { ...store.state, username: 'alex', phase: 'connected', revision: 60 };
    env.win.localStorage.setItem('settings-tab', 'general');
    const fire = (value) => env.win.dispatchEvent(new env.win.StorageEvent('storage', { key: 'settings-tab', newValue: value }));
    settingsUi.promoOpen = true;
    fire('account');
    assert.equal(settingsUi.tab, 'account');
    assert.equal(settingsUi.promoOpen, false);
    assert.equal(env.win.localStorage.getItem('settings-tab'), 'general');
    assert.deepEqual(calls('host_request').map((c) => c.args.action.operation), ['devices']);
    assert.equal(calls('agent_integration').length, 0);
    fire('bogus');
    assert.equal(settingsUi.tab, 'account');
    for (const call of env.calls) call.resolve(null);
});
