// Morph, window fitting, view helpers, formatting and the click table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installDom, settle } from '../dom.mjs';

process.env.TZ = 'UTC';
const env = installDom({ surface: 'main' });
const { morphHtml } = await import('../../src/morph.js');
const { requestFit, renderPage, setApp } = await import('../../src/render.js');
const { escapeHtml, formatTemplate, icon, iconNames, actionButton } = await import('../../src/helpers.js');
const format = await import('../../src/format.js');
const { store, page, initialState, settingsUi } = await import('../../src/store.js');
const { activate } = await import('../../src/input.js');

const doc = env.win.document;
const root = /** @type {HTMLElement} */ (doc.getElementById('app'));

test('morph keeps keyed nodes across a reorder and updates attributes', () => {
    morphHtml(root, '<ul><li data-key="a" class="x" title="t">A</li><li data-key="b">B</li><li data-key="c">C</li></ul>');
    const [a, b, c] = root.querySelectorAll('li');
    morphHtml(root, '<ul><li data-key="c">C2</li><li data-key="a" class="y">A</li><li data-key="b">B</li></ul>');
    const after = [...root.querySelectorAll('li')];
    assert.deepEqual(after, [c, a, b]);
    assert.equal(c.textContent, 'C2');
    assert.equal(a.getAttribute('class'), 'y');
    assert.equal(a.hasAttribute('title'), false);
    // A different key never matches, so the old node goes and a new one comes.
    morphHtml(root, '<ul><li data-key="d">D</li></ul>');
    assert.notEqual(root.querySelector('li'), c);
    assert.equal(root.querySelectorAll('li').length, 1);
});

test('morph keeps typed input unless the view says otherwise, for inputs and text areas', () => {
    morphHtml(root, '<input data-focus="promo" value=""><textarea data-focus="draft">old</textarea>');
    const input = /** @type {HTMLInputElement} */ (root.querySelector('input'));
    const area = /** @type {HTMLTextAreaElement} */ (root.querySelector('textarea'));
    input.value = 'typed';
    area.value = 'edited by the user';
    morphHtml(root, '<input data-focus="promo" value="typed"><textarea data-focus="draft">old</textarea>');
    assert.equal(root.querySelector('input'), input);
    assert.equal(input.value, 'typed');
    morphHtml(root, '<input data-focus="promo" value="NEW"><textarea data-focus="draft">a new draft</textarea>');
    assert.equal(input.value, 'NEW');
    assert.equal(area.value, 'a new draft');
});

test('morph keeps SVG children in their namespace', () => {
    morphHtml(root, `<button>${icon('check')}</button>`);
    const svg = root.querySelector('svg');
    morphHtml(root, `<button>${icon('x')}</button>`);
    assert.equal(root.querySelector('svg'), svg);
    const path = root.querySelector('path');
    assert.equal(path?.namespaceURI, 'http://www.w3.org/2000/svg');
    assert.equal(iconNames.length, 17);
});

test('render restores focus and selection by data-focus after a re-created field', () => {
    let html = '<div><input data-focus="domain" value="example.com"></div>';
    setApp({ render: () => html, title: () => 'Талво VPN', agentErrorText: () => '' });
    store.state = { ...initialState(), revision: 1, phase: 'connected' };
    renderPage();
    const field = /** @type {HTMLInputElement} */ (root.querySelector('input'));
    field.focus();
    field.setSelectionRange(2, 5);
    html = '<section><input data-focus="domain" value="example.com"></section>';
    renderPage();
    const again = /** @type {HTMLInputElement} */ (root.querySelector('input'));
    assert.notEqual(again, field);
    assert.equal(doc.activeElement, again);
    assert.deepEqual([again.selectionStart, again.selectionEnd], [2, 5]);
    assert.equal(doc.documentElement.hasAttribute('data-measuring'), false);
});

test('window fits are serialised and the newest height is sent last', async () => {
    env.calls.length = 0;
    requestFit(300, 'session');
    requestFit(310, 'session');
    requestFit(320, 'session');
    assert.deepEqual(env.calls.map((c) => c.args.height), [300]);
    env.calls[0].resolve(null);
    await settle();
    assert.deepEqual(env.calls.map((c) => c.args.height), [300, 320]);
    env.calls[1].resolve(null);
    await settle();
    requestFit(320, 'session');
    assert.equal(env.calls.length, 2, 'nothing new to fit');
    requestFit(320, 'error');
    assert.equal(env.calls.length, 3, 'a new view key alone re-sends');
    env.calls[2].reject('forbidden');
    await settle();
    requestFit(320, 'error');
    assert.equal(env.calls.length, 4, 'a failure forgets the fitted height');
    env.calls[3].resolve(null);
    await settle();
});

test('escapeHtml and formatTemplate', () => {
    assert.equal(escapeHtml(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
    assert.equal(escapeHtml(undefined), '');
    assert.equal(escapeHtml(null), '');
    assert.equal(escapeHtml(0), '0');
    assert.equal(formatTemplate('{used} of {limit}, {missing}', { used: 2, limit: 5 }), '2 of 5, ');
    assert.equal(formatTemplate('{constructor}', {}), '');
});

test('formatting', () => {
    const now = Date.UTC(2025, 2, 10, 14, 5, 0);
    const realNow = Date.now;
    Date.now = () => now;
    try {
        const s = now / 1000;
        const cases = [
            [format.formatTotal(1_048_576, 'en'), '1.0 MB'],
            [format.formatTotal(0, 'en'), '0.0 KB'],
            [format.formatTotal(0, 'ru'), '0,0 КБ'],
            [format.formatTotal(2048 * 1024, 'ru').replace(/\s/g, ' '), '2,0 МБ'],
            [format.formatTotal(2048 * 1024 * 1024 * 1024, 'ru'), '2\u00a0048,0 ГБ'],
            [format.formatDuration(s + 100), '0:00:00'],
            [format.formatDuration(s - 249), '0:04:09'],
            [format.formatDuration(s - 27 * 3600 - 5), '27:00:05'],
            [format.formatDaysLeft(21, 'ru'), 'ещё 21 день'],
            [format.formatDaysLeft(12, 'ru'), 'ещё 12 дней'],
            [format.formatDaysLeft(3, 'ru'), 'ещё 3 дня'],
            [format.formatDaysLeft(0, 'ru'), 'последний день'],
            [format.formatDaysLeft(1, 'en'), '1 day left'],
            [format.formatDaysLeft(0, 'en'), 'Ends today'],
            [format.daysLeft(s + 86_400 + 1), 2],
            [format.daysLeft(s - 10), 0],
            [format.pluralForm('ru', 111, ['one', 'few', 'many']), 'many'],
            [format.pluralForm('ru', 101, ['one', 'few', 'many']), 'one'],
            [format.pluralForm('en', 0, ['one', 'few', 'many']), 'few'],
            [format.formatDate(s, 'en'), '10 March'],
            [format.formatDate(s, 'ru', true), '10 марта 2025 г.'],
            [format.formatRelativeDay(s - 60, 'en', { today: 'today, {time}', yesterday: 'yesterday' }), 'today, 14:04'],
            [format.formatRelativeDay(s - 15 * 3600, 'en', { today: 'today, {time}', yesterday: 'yesterday' }), 'yesterday'],
            [format.formatRelativeDay(s - 3 * 86_400, 'en', { today: 'today, {time}', yesterday: 'yesterday' }), '7 March'],
        ];
        for (const [actual, expected] of cases) assert.equal(actual, expected);
    } finally {
        Date.now = realNow;
    }
});

test('click table: each row has its effect', async () => {
    page.native = true;
    store.render = () => {};
    const run = (/** @type {string} */ attrs, /** @type {Partial<import('../../src/types').VpnState>} */ state = {}) => {
        env.calls.length = 0;
        store.pending = 0;
        store.state = { ...initialState(), revision: 5, phase: 'disconnected', language: 'en', username: 'alex', ...state };
        const holder = doc.createElement('div');
        holder.innerHTML = `<button ${attrs}>x</button>`;
        activate(/** @type {HTMLElement} */ (holder.firstElementChild), root);
        return env.calls.map((c) => [c.command, c.command === 'host_request' ? c.args.action : c.args]);
    };
    const cases = [
        ['data-tab="account"', {}, [['host_request', { operation: 'devices' }]]],
        ['data-language="ru"', {}, [['host_request', { operation: 'settings', language: 'ru' }]]],
        ['data-language="en"', {}, []],
        ['data-setting="autoConnect" aria-checked="true"', {}, [['host_request', { operation: 'settings', autoConnect: false }]]],
        ['data-action="connect"', {}, [['host_request', { operation: 'connect' }]]],
        ['data-action="dismissRulesNotice"', {}, [['host_request', { operation: 'dismissRulesNotice' }]]],
        ['data-action="quit"', {}, [['quit_app', {}]]],
        ['data-action="open-settings" data-settings-tab="routing"', {}, [['open_surface', { label: 'settings' }]]],
        ['data-action="toggle-filtering"', { filteringEnabled: true }, [['host_request', { operation: 'filtering', filteringEnabled: false }]]],
        ['data-action="toggle-filtering"', { phase: 'connecting' }, []],
        ['data-action="signIn"', { phase: 'signedOut' }, [['host_request', { operation: 'signIn', promoCode: '' }]]],
        ['data-action="setup"', {}, []],
    ];
    for (const [attrs, state, expected] of cases) assert.deepEqual(run(attrs, state), expected, attrs);
    assert.equal(settingsUi.tab, 'routing');

    store.promo = '  abc-123 ';
    assert.deepEqual(run('data-action="redeemPromo"', { phase: 'access' }), [['host_request', { operation: 'redeemPromo', promoCode: 'ABC-123' }]]);
    settingsUi.confirmation = 'dev-1';
    assert.deepEqual(run('data-action="confirm"'), [['host_request', { operation: 'revoke', deviceID: 'dev-1' }]]);
    assert.equal(settingsUi.confirmation, null);
    run('data-action="ask-signout"');
    assert.deepEqual(run('data-action="confirm"'), [['host_request', { operation: 'signOut' }]]);
    store.state.error = 'busy';
    run('data-action="dismiss-error"', { error: 'busy' });
    assert.equal(store.state.error, null);
    // Buttons disabled while busy, except the ones that stop something.
    store.state = { ...store.state, busy: true };
    assert.match(actionButton('Go', 'connect'), / disabled>/);
    assert.doesNotMatch(actionButton('Stop', 'disconnect'), /disabled/);
    for (const call of env.calls) call.resolve(null);
    await settle();
});
