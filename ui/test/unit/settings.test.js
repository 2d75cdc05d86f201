// The settings window in jsdom with a fake bridge: the frame, the General, Routing, Account and
// Updates tabs, the rule editor and the confirmation sheet.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { settle } from '../dom.mjs';
import { installSettingsPage } from '../settings-page.mjs';

process.env.TZ = 'UTC';
const { env, doc, root, renderPage, store, hooks, settingsUi, ruleEditor, initialState } = await installSettingsPage();

const RU = { id: 'be200000-0000-4000-8000-000000000003', pattern: '*.ru', enabled: true };
const MAIL = { id: '6f0c8a52-3c55-4d1e-9a43-1f9f6c0e2b11', pattern: 'mail.ru', enabled: false };

/** @param {Partial<import('../../src/types').VpnState>} [state] */
function show(state = {}) {
    store.state = {
        ...initialState(), revision: 5, phase: 'connected', language: 'en', platform: 'windows',
        username: 'alex@example.com', access: 'active', rules: [RU, MAIL], ...state,
    };
    renderPage();
}

beforeEach(() => {
    env.calls.length = 0;
    store.pending = 0;
    store.promo = '';
    Object.assign(settingsUi, { tab: 'routing', promoOpen: false, confirmation: null });
    Object.assign(ruleEditor, { id: null, input: '', open: false, error: '' });
    show();
});

/** Forgets the requests in flight, as if the host had answered them all. */
function idle() {
    store.pending = 0;
    renderPage();
}

/** @param {string} selector */
const $ = (selector) => /** @type {HTMLElement} */ (root.querySelector(selector));
/** @param {string} selector */
const text = (selector) => root.querySelector(selector)?.textContent ?? null;
const sent = () => env.calls.filter((c) => c.command === 'host_request').map((c) => c.args.action);

/** @param {string} value */
function type(value) {
    const field = /** @type {HTMLInputElement} */ ($('#domain-input'));
    field.value = value;
    field.dispatchEvent(new env.win.Event('input', { bubbles: true }));
}

test('frame: tab buttons, header, stored tab, agent status on the Agents tab, no alert on Support', () => {
    show({ error: 'serviceUnavailable' });
    const tabs = [...root.querySelectorAll('button.tab')];
    assert.deepEqual(tabs.map((b) => b.getAttribute('data-tab')), ['general', 'routing', 'account', 'updates', 'agents', 'support']);
    assert.deepEqual(tabs.map((b) => b.getAttribute('aria-pressed')), ['false', 'true', 'false', 'false', 'false', 'false']);
    assert.ok($('.settings-head').hasAttribute('data-drag-region') && $('.tabs').hasAttribute('data-drag-region'));
    assert.ok($('[role="alert"] [data-action="dismiss-error"]'));

    $('[data-tab="agents"]').click();
    assert.equal(text('.settings-head h1'), 'Agents');
    assert.ok($('button.tab.sel[data-tab="agents"]'));
    assert.equal(env.win.localStorage.getItem('settings-tab'), 'agents');
    assert.deepEqual(env.calls.map((c) => [c.command, c.args]), [['agent_integration', { target: 'cli', operation: 'status' }]]);
    env.calls[0].resolve({ executable: 'talvo', cliInstalled: false, skills: [] });

    $('[data-tab="support"]').click();
    assert.equal(text('.settings-head h1'), 'Support');
    assert.equal(root.querySelector('[data-action="dismiss-error"]'), null);
    show({ language: 'ru' });
    assert.equal(text('[data-tab="agents"]'), 'Агенты');
});

test('general: switches send the opposite, the language only when it changes, the approval note', () => {
    settingsUi.tab = 'general';
    show({ launchAtLogin: false, autoConnect: true, loginApprovalRequired: true });
    $('[data-setting="launchAtLogin"]').click();
    idle();
    $('[data-setting="autoConnect"]').click();
    idle();
    $('[data-language="en"]').click();
    $('[data-language="ru"]').click();
    assert.deepEqual(sent(), [
        { operation: 'settings', launchAtLogin: true },
        { operation: 'settings', autoConnect: false },
        { operation: 'settings', language: 'ru' },
    ]);
    assert.match(text('.note') ?? '', /Startup Apps/);
    assert.ok($('.note [data-action="openSystemSettings"]'));
    show({ loginApprovalRequired: false });
    assert.equal(root.querySelector('.note'), null);
    assert.equal(root.querySelector('[data-setting="showTrafficSpeed"]'), null);
});

test('routing: the filtering hint by precedence and the rule descriptions', () => {
    const cases = [
        [{ rulesPending: true, filteringEnabled: true }, 'Exceptions awaiting apply'],
        [{ filteringEnabled: true }, 'The domains below go directly; everything else goes through the VPN.'],
        [{ filteringEnabled: false, phase: 'connected' }, 'All traffic goes through the VPN.'],
        [{ filteringEnabled: false, phase: 'disconnected' }, 'Smart routing is off'],
    ];
    for (const [state, hint] of cases) {
        show(state);
        assert.equal(text('.switch-row small'), hint, JSON.stringify(state));
    }
    show({ rules: [
        { id: 'a', pattern: '*.by', enabled: true },
        { id: 'b', pattern: '*.marketplace-one.example', enabled: true },
        { id: 'c', pattern: 'marketplace-one.example', enabled: true },
        RU, MAIL,
    ] });
    const rows = [...root.querySelectorAll('.rule-text')].map((r) => [...r.querySelectorAll('small')].map((s) => s.textContent));
    assert.deepEqual(rows, [
        ['Sites ending in .by'], ['Marketplace-one'], ['Added by you', 'Also covered by *.marketplace-one.example'],
        ['Sites ending in .ru'], ['Added by you', 'Also covered by *.ru'],
    ]);
    show({ language: 'ru', rules: [RU] });
    assert.equal(text('.rule-text small'), 'Все сайты в зоне .ru');
    assert.equal($('[data-rule-edit]').getAttribute('aria-label'), 'Изменить домен *.ru');
});

test('the editor checks what is typed at every render', () => {
    $('[data-action="add-domain"]').click();
    assert.equal(doc.activeElement, $('#domain-input'));
    const field = $('#domain-input');
    for (const [name, value] of [['maxlength', '4096'], ['placeholder', '*.example.com'], ['autocomplete', 'off'], ['spellcheck', 'false'], ['autocapitalize', 'off']]) {
        assert.equal(field.getAttribute(name), value, name);
    }
    const cases = [
        ['  News.Example.COM. ', 'Saved as news.example.com', null],
        ['', 'example.com or *.example.com', null],
        ['MAIL.RU.', 'Saved as mail.ru', 'This domain is already in the list. Edit its existing row.'],
        ['exa mple.com', 'example.com or *.example.com', 'Enter a domain such as *.ru or example.com.'],
    ];
    for (const [input, help, error] of cases) {
        type(input);
        assert.equal(text('#domain-preview'), help, input);
        assert.equal(text('.editor [role="alert"]'), error, input);
        assert.equal(/** @type {HTMLButtonElement} */ ($('[data-action="save-domain"]')).disabled, help.startsWith('example.com or') || error !== null, input);
        assert.equal($('#domain-input').getAttribute('aria-invalid'), error ? 'true' : null, input);
    }
    // Editing a rule to its own pattern is no duplicate.
    $('[data-action="cancel-domain"]').click();
    $(`[data-rule-edit="${MAIL.id}"]`).click();
    assert.equal(/** @type {HTMLInputElement} */ ($('#domain-input')).value, 'mail.ru');
    assert.equal(text('#domain-preview'), 'Saved as mail.ru');
    store.pending = 1;
    renderPage();
    assert.ok(/** @type {HTMLButtonElement} */ ($('[data-action="save-domain"]')).disabled, 'locked while a request runs');
});

test('saving waits for the host and closes the editor only when the state holds the rule', async () => {
    const outcomes = [
        ['refused', (/** @type {any} */ call) => call.reject('invalid_domain'), true],
        ['not applied', (/** @type {any} */ call) => call.resolve({ ...store.state, revision: 6 }), true],
        ['applied', (/** @type {any} */ call) => call.resolve({ ...store.state, revision: 7, rules: call.args.action.rules }), false],
    ];
    for (const [name, answer, staysOpen] of outcomes) {
        env.calls.length = 0;
        $('[data-action="add-domain"]').click();
        type('News.Example.');
        $('#domain-input').dispatchEvent(new env.win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        const [call] = env.calls;
        const rules = call.args.action.rules;
        assert.deepEqual(rules.slice(0, 2), [RU, MAIL], name);
        assert.match(rules[2].id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/, name);
        assert.deepEqual({ ...rules[2], id: '' }, { id: '', pattern: 'news.example', enabled: true }, name);
        assert.equal(ruleEditor.open, true, `${name}: open while the host decides`);
        answer(call);
        await settle();
        assert.equal(ruleEditor.open, staysOpen, name);
        assert.equal(root.querySelector('#domain-input') !== null, staysOpen, name);
        if (staysOpen) assert.equal(ruleEditor.input, 'News.Example.', name);
        if (name === 'refused') assert.equal(text('.tab-body > .alert p'), 'Enter a domain such as *.ru or example.com.');
        Object.assign(ruleEditor, { open: false, error: '' });
        show({ rules: [RU, MAIL] });
    }
});

test('rule operations send the whole list; 128 rules disable adding but not editing', async () => {
    const cases = [
        [`[data-rule-toggle="${MAIL.id}"]`, { rules: [RU, MAIL] }, [RU, { ...MAIL, enabled: true }]],
        [`[data-rule-remove="${RU.id}"]`, { rules: [RU, MAIL] }, [MAIL]],
        ['[data-action="enable-presets"]', { rules: [{ ...RU, enabled: false }], rulesNotice: 'migrated' }, [RU, { id: 'new', pattern: '*.by', enabled: true }]],
        ['[data-action="enable-presets"]', { rules: [{ ...RU, enabled: false }, { id: 'b', pattern: '*.by', enabled: false }], rulesNotice: 'migrated' },
            [RU, { id: 'b', pattern: '*.by', enabled: true }]],
    ];
    for (const [selector, state, expected] of cases) {
        env.calls.length = 0;
        store.pending = 0;
        show(state);
        $(selector).click();
        const rules = sent()[0].rules.map((/** @type {any} */ r) => (r.pattern === '*.by' && r.id !== 'b' ? { ...r, id: 'new' } : r));
        assert.deepEqual(rules, expected, selector);
    }
    show({ rulesNotice: 'invalid' });
    assert.equal(root.querySelector('[data-action="enable-presets"]'), null);
    assert.ok($('[data-action="dismissRulesNotice"]'));

    store.pending = 0;
    const many = Array.from({ length: 128 }, (_, i) => ({ id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, pattern: `site${i}.example`, enabled: true }));
    show({ rules: many });
    assert.ok(/** @type {HTMLButtonElement} */ ($('[data-action="add-domain"]')).disabled);
    $(`[data-rule-edit="${many[5].id}"]`).click();
    assert.equal(/** @type {HTMLInputElement} */ ($('#domain-input')).value, 'site5.example');
    // While connecting every rule control is locked.
    Object.assign(ruleEditor, { open: false });
    show({ phase: 'connecting' });
    assert.ok([...root.querySelectorAll('.routing-form button')].every((b) => /** @type {HTMLButtonElement} */ (b).disabled));
    for (const call of env.calls) call.resolve(null);
    await settle();
});

test('account: the three cases, the access row and the device list', () => {
    settingsUi.tab = 'account';
    show({ phase: 'signingIn', username: null });
    store.pending = 1;
    renderPage();
    assert.deepEqual([...root.querySelectorAll('.srow-body button')].map((b) => [b.getAttribute('data-action'), /** @type {HTMLButtonElement} */ (b).disabled]),
        [['reopenSignIn', false], ['cancelSignIn', false]]);
    store.pending = 0;
    show({ phase: 'signedOut', username: null });
    assert.equal(text('.profile-line strong'), 'Not signed in');
    assert.ok($('[data-action="signIn"].primary'));

    const now = Math.floor(Date.now() / 1000);
    const devices = [
        { id: 'd1', name: 'Work PC', status: 'active', enforcement: 'applied', current: true, lastHandshakeAt: now - 60 },
        { id: 'd2', name: 'Phone', status: 'active', enforcement: 'pending', current: false, lastHandshakeAt: null },
        { id: 'd3', name: 'Tablet', status: 'revoked', enforcement: 'pending', current: false },
        { id: 'd4', name: 'Old laptop', status: 'revoked', enforcement: 'applied', current: false },
        { id: 'd5', name: 'Laptop', status: 'active', enforcement: 'applied', current: false, lastHandshakeAt: now - 86_400 },
        { id: 'd6', name: 'TV', status: 'active', enforcement: 'applied', current: false },
    ];
    show({ grantExpiresAt: now + 21 * 86_400 - 10, deviceLimit: 4, devices });
    assert.equal(text('.profile-line strong'), 'alex@example.com');
    assert.match(text('.access-line') ?? '', /^until \d{1,2} \w+ \d{4}21 days left$/);
    assert.equal(/** @type {HTMLElement} */ ($('.meter span')).style.width, '70%');
    const rows = [...root.querySelectorAll('.device')].map((d) => [d.querySelector('strong')?.textContent, d.querySelector('small')?.textContent,
        d.querySelector('.tag')?.textContent ?? d.querySelector('[data-confirm]')?.getAttribute('data-confirm')]);
    assert.deepEqual(rows, [
        ['Work PC', 'connected now', 'This PC'],
        ['Phone', 'Waiting for the gateway…', 'd2'],
        ['Tablet', 'not connected yet', 'Removing…'],
        ['Laptop', 'last seen yesterday', 'd5'],
        ['TV', 'not connected yet', 'd6'],
    ]);
    assert.equal(text('.device-list + .help'), '4 of 4 devices. All device slots are in use. Remove a device to add another.');
    show({ grantExpiresAt: null, deviceLimit: 5, devices: devices.slice(0, 2) });
    assert.equal(text('.access-line'), 'Access activeNo end date');
    assert.equal(root.querySelector('.meter'), null);
    assert.equal(text('.device-list + .help'), '2 of 5 devices.');
    show({ access: 'expired', devices: [] });
    assert.equal(text('.access-line'), 'No access');
    assert.equal(text('.srow:last-child .srow-body'), 'No devices yet');
    $('[data-action="open-promo"]').click();
    assert.equal(doc.activeElement, $('#promo-input'));
    assert.ok($('[data-action="redeemPromo"]'));
});

test('updates: the status line and the one button that always sends "update"', async () => {
    settingsUi.tab = 'updates';
    const cases = [
        [{ availableUpdate: { version: '0.2.36' } }, 'Талво VPN 0.2.36 is available.', 'btn primary'],
        [{ updateCheckedAt: Math.floor(Date.now() / 1000) - 86_400 }, 'Up to date Checked yesterday', 'btn quiet'],
        [{}, 'Not checked yet', 'btn quiet'],
        [{ phase: 'updating', availableUpdate: { version: '0.2.36' }, updateProgress: { phase: 'downloading', percent: 2 } }, 'Талво VPN 0.2.36 is available.', null],
    ];
    for (const [state, status, button] of cases) {
        env.calls.length = 0;
        store.pending = 0;
        show(state);
        assert.equal(text('.srow:nth-child(2) .srow-body p'), status, status);
        assert.equal(root.querySelector('[data-action="update"]')?.getAttribute('class') ?? null, button, status);
        if (button) {
            $('[data-action="update"]').click();
            assert.deepEqual(sent(), [{ operation: 'update' }]);
        }
    }
    assert.equal(/** @type {HTMLElement} */ ($('.meter span')).style.width, '4%');
    show({ appVersion: undefined });
    assert.equal(text('.srow-body p'), 'Talvo VPN —');
    for (const call of env.calls) call.resolve(null);
    await settle();
});

test('confirmation sheet: text, buttons, focus, and what each confirmation sends', async () => {
    let onboardingCancelled = 0;
    hooks.cancelOnboarding = () => { onboardingCancelled += 1; };
    const cases = [
        ['ask-switch-account', 'Disconnect and sign in with another account?', 'btn primary', { operation: 'switchAccount' }],
        ['ask-signout', 'Disconnect and sign out of this PC?', 'btn danger', { operation: 'signOut' }],
        ['ask-uninstall', /^Disconnect and uninstall/, 'btn danger', { operation: 'uninstall' }],
        ['d2', 'Remove this device from your account?', 'btn danger', { operation: 'revoke', deviceID: 'd2' }],
    ];
    for (const [opener, message, style, operation] of cases) {
        env.calls.length = 0;
        store.pending = 0;
        settingsUi.tab = opener === 'ask-uninstall' ? 'updates' : 'account';
        settingsUi.promoOpen = true;
        store.promo = 'CODE';
        show({ devices: [{ id: 'd2', name: 'Phone', status: 'active', enforcement: 'applied' }] });
        $(opener === 'd2' ? '[data-confirm="d2"]' : `[data-action="${opener}"]`).click();
        const sheet = $('[role="alertdialog"]');
        assert.equal(sheet.getAttribute('aria-modal'), 'true');
        assert.match(text(`#${sheet.getAttribute('aria-labelledby')}`) ?? '', message instanceof RegExp ? message : new RegExp(`^${message.replace(/\?/g, '\\?')}$`));
        assert.equal(doc.activeElement?.getAttribute('data-action'), 'cancel-confirm');
        assert.equal($('[data-action="confirm"]').getAttribute('class'), style);
        $('[data-action="confirm"]').click();
        assert.deepEqual(sent(), [operation]);
        assert.equal(root.querySelector('[role="alertdialog"]'), null);
        const switched = opener === 'ask-switch-account';
        assert.deepEqual([settingsUi.promoOpen, store.promo, onboardingCancelled], switched ? [false, '', 1] : [true, 'CODE', 1], opener);
    }
    for (const call of env.calls) call.resolve(null);
    await settle();
});
