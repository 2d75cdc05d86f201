// The Agents and Support tabs in jsdom, with stubs for the bridge, the clipboard and the copy command.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { settle } from '../dom.mjs';
import { installSettingsPage } from '../settings-page.mjs';

const { env, doc, root, renderPage, store, settingsUi, agentsUi, supportUi, initialState } = await installSettingsPage();

const HANDLE = __DEPLOYMENT__.supportHandle;

beforeEach(() => {
    env.calls.length = 0;
    store.pending = 0;
    store.state = { ...initialState(), revision: 5, phase: 'connected', language: 'en', platform: 'windows', error: 'serviceUnavailable' };
    Object.assign(agentsUi, { integration: null, pending: false, failure: '' });
    Object.assign(supportUi, { draft: '', contextual: false, copied: '', error: '', exportState: 'idle' });
    settingsUi.tab = 'agents';
    renderPage();
});

/** @param {string} selector */
const $ = (selector) => /** @type {HTMLButtonElement} */ (root.querySelector(selector));
/** @param {string} selector */
const text = (selector) => root.querySelector(selector)?.textContent ?? null;
/** @param {string} command */
const calls = (command) => env.calls.filter((c) => c.command === command);

/** @param {string} codex @param {string} claude @param {boolean} [cliInstalled] */
const status = (codex, claude, cliInstalled = false) => ({
    executable: 'C:\\Users\\alex\\AppData\\Local\\TalvoVPN\\bin\\talvo.exe',
    cliInstalled,
    skills: [
        { target: 'codex', status: codex, path: 'C:\\Users\\alex\\.agents\\skills\\talvovpn' },
        { target: 'claude', status: claude, path: 'C:\\Users\\alex\\.claude\\skills\\talvovpn' },
    ],
});

/** What the Agents tab shows: each skill's name, tag and button operations, and the tool's one button. */
function agentsShown() {
    const skills = [...root.querySelectorAll('.skill')].map((s) => [
        s.querySelector('strong')?.textContent,
        s.querySelector('.tag')?.textContent ?? '',
        [...s.querySelectorAll('button')].map((b) => `${b.getAttribute('data-agent-operation')}:${b.textContent}`).join(' '),
    ]);
    return { cli: [...root.querySelectorAll('.cli-line button')].map((b) => b.getAttribute('data-agent-operation')), skills };
}

test('agents: what each status shows', () => {
    assert.deepEqual([text('.cli-line'), root.querySelectorAll('.srow')[1].querySelector('.muted')?.textContent], ['Loading…', 'Loading…']);
    const manual = 'Installed separately or modified. Your files are preserved.';
    const cases = [
        [status('installed', 'not_installed'), ['remove:Remove', 'install:Install'], ['Installed', '']],
        [status('update_available', 'external_or_modified', true), ['install:Update remove:Remove', ''], ['Installed', manual]],
        [status('external', 'something_new'), ['', 'install:Install'], [manual, '']],
    ];
    for (const [integration, buttons, tags] of cases) {
        agentsUi.integration = integration;
        renderPage();
        const shown = agentsShown();
        assert.deepEqual(shown.skills.map((s) => s[0]), ['Codex', 'Claude']);
        assert.deepEqual(shown.skills.map((s) => s[2]), buttons, JSON.stringify(integration.skills));
        assert.deepEqual(shown.skills.map((s) => s[1]), tags);
        assert.deepEqual(shown.cli, [integration.cliInstalled ? 'remove' : 'install']);
        assert.equal(text('.cli-line code'), integration.executable);
    }
});

test('agents: one call at a time, not held up by host requests; a failure keeps the last status', async () => {
    agentsUi.integration = status('not_installed', 'not_installed');
    store.pending = 1;
    renderPage();
    const install = $('[data-agent-target="codex"][data-agent-operation="install"]');
    assert.equal(install.disabled, false, 'a host request does not disable agent buttons');
    install.click();
    install.click();
    $('[data-agent-target="cli"]').click();
    assert.deepEqual(calls('agent_integration').map((c) => c.args), [{ target: 'codex', operation: 'install' }]);
    assert.ok([...root.querySelectorAll('[data-agent-target]')].every((b) => /** @type {HTMLButtonElement} */ (b).disabled));
    calls('agent_integration')[0].resolve(status('installed', 'not_installed'));
    await settle();
    assert.deepEqual(agentsShown().skills[0], ['Codex', 'Installed', 'remove:Remove']);

    for (const answer of [(/** @type {any} */ c) => c.reject('skill_external'), (/** @type {any} */ c) => c.resolve({ cli: { installed: true } })]) {
        env.calls.length = 0;
        $('[data-agent-target="codex"][data-agent-operation="remove"]').click();
        answer(calls('agent_integration')[0]);
        await settle();
        assert.deepEqual(agentsShown().skills[0], ['Codex', 'Installed', 'remove:Remove']);
        assert.equal(text('.srow-body [role="alert"] p'), 'Could not change the integration. Check file permissions and any existing skill installation.');
    }
    store.state = { ...store.state, language: 'ru' };
    renderPage();
    assert.equal(text('.skill .tag'), 'Установлено');
});

test('support tab: the contact card from the deployment settings and the contextual draft', async () => {
    settingsUi.tab = 'support';
    renderPage();
    assert.equal(root.querySelector('[data-action="dismiss-error"]'), null, 'no host alert on this tab');
    const qr = /** @type {HTMLImageElement} */ (root.querySelector('img.qr'));
    assert.equal(qr.alt, `QR code: ${__DEPLOYMENT__.supportLink.replace(/^https:\/\//, '')}`);
    assert.deepEqual([qr.getAttribute('width'), qr.getAttribute('height')], ['148', '148']);
    assert.equal(text('.contact h2'), 'Talk to uson Telegram');
    assert.equal(root.querySelectorAll('.contact h2 br').length, 1);
    assert.equal($('[data-action="support-copy-handle"]').getAttribute('aria-label'), `Copy bot username: ${HANDLE}`);
    assert.equal(root.querySelector('#support-draft'), null);

    Object.assign(supportUi, { contextual: true, draft: 'Здравствуйте!' });
    renderPage();
    const area = /** @type {HTMLTextAreaElement} */ (root.querySelector('#support-draft'));
    assert.deepEqual([area.value, area.getAttribute('rows'), area.getAttribute('maxlength'), area.getAttribute('data-focus')], ['Здравствуйте!', '4', '1500', 'support-draft']);
    area.value = 'Help, please';
    area.dispatchEvent(new env.win.Event('input', { bubbles: true }));
    $('.contact-main [data-action="support-telegram"]').click();
    assert.deepEqual(calls('open_support').map((c) => c.args), [{ draft: 'Help, please' }]);
    calls('open_support')[0].reject('open_failed');
    await settle();
    assert.equal(text('.contact [role="alert"] p'), `That didn’t work. Try again, or find our bot ${HANDLE} in Telegram.`);
    store.state = { ...store.state, language: 'ru' };
    renderPage();
    assert.equal(text('.contact [role="alert"] p'), `Не получилось. Попробуйте ещё раз или найдите нашего бота ${HANDLE} в Telegram.`);
    // A new attempt clears the sentence first.
    $('.contact-main [data-action="support-telegram"]').click();
    calls('open_support')[1].resolve(null);
    await settle();
    assert.equal(root.querySelector('.contact [role="alert"]'), null);
});

test('diagnostics: a cancelled save keeps the earlier outcome, every failure reads "failed"', async () => {
    settingsUi.tab = 'support';
    renderPage();
    const button = () => $('[data-action="support-save-logs"]');
    const result = () => /** @type {HTMLElement} */ (root.querySelector('[data-key="diagnostic-result"]'));
    /** @param {(call: any) => void} answer */
    const save = async (answer) => {
        env.calls.length = 0;
        button().click();
        assert.equal(supportUi.exportState, 'saving');
        assert.equal(button().textContent, 'Saving…');
        assert.equal(button().getAttribute('aria-disabled'), 'true');
        assert.equal(button().disabled, false);
        button().click();
        const [call, ...more] = calls('save_diagnostics');
        assert.equal(more.length, 0, 'a click while saving is ignored');
        assert.deepEqual(call.args, { language: 'en' });
        answer(call);
        await settle();
    };
    const cases = [
        [(/** @type {any} */ c) => c.resolve({ status: 'saved' }), 'saved', 'status', 'Logs saved'],
        [(/** @type {any} */ c) => c.resolve({ status: 'cancelled' }), 'saved', 'status', 'Logs saved'],
        [(/** @type {any} */ c) => c.resolve({ status: 'partial' }), 'partial', 'status', 'Diagnostics partially saved'],
        [(/** @type {any} */ c) => c.reject('export_busy'), 'failed', 'alert', 'Couldn’t save the file'],
        [(/** @type {any} */ c) => c.resolve({ status: 'cancelled' }), 'failed', 'alert', 'Couldn’t save the file'],
        [(/** @type {any} */ c) => c.resolve({ status: 'done' }), 'failed', 'alert', 'Couldn’t save the file'],
        [(/** @type {any} */ c) => c.resolve(null), 'failed', 'alert', 'Couldn’t save the file'],
    ];
    for (const [answer, state, role, title] of cases) {
        await save(answer);
        assert.equal(supportUi.exportState, state);
        assert.equal(result().getAttribute('role'), role);
        assert.equal(result().querySelector('strong')?.textContent, title);
        assert.equal(result().querySelector('[data-action="support-telegram"]') !== null, state === 'saved' || state === 'partial');
        assert.equal(button().textContent, state === 'failed' ? 'Try again…' : 'Save diagnostic logs…');
    }
});

test('copying: the clipboard, then the copy command; the feedback ends 2,500 ms after the first copy', async (t) => {
    // From the start: a real feedback timer left by the first copies would end a later one's
    // feedback whenever the run is slow enough to reach it.
    t.mock.timers.enable({ apis: ['setTimeout'] });
    settingsUi.tab = 'support';
    Object.assign(supportUi, { contextual: true, draft: 'Draft text' });
    renderPage();
    /** @type {string[]} */
    let written = [];
    let commands = 0;
    /** @param {'ok' | 'refused' | 'absent'} clipboard @param {boolean | 'throws'} command */
    const stub = (clipboard, command) => {
        const value = clipboard === 'absent' ? undefined : {
            writeText: (/** @type {string} */ s) => (clipboard === 'ok' ? (written.push(s), Promise.resolve()) : Promise.reject(new Error('denied'))),
        };
        Object.defineProperty(env.win.navigator, 'clipboard', { value, configurable: true });
        doc.execCommand = /** @type {any} */ (() => {
            commands += 1;
            if (command === 'throws') throw new Error('unsupported');
            return command;
        });
    };
    const cases = [
        ['ok', true, 'support-copy-handle', [HANDLE], 0, true],
        ['refused', true, 'support-copy-draft', [], 1, true],
        ['refused', false, 'support-copy-handle', [], 1, false],
        ['absent', 'throws', 'support-copy-draft', [], 1, false],
    ];
    for (const [clipboard, command, action, expectWritten, expectCommands, copied] of cases) {
        Object.assign(supportUi, { copied: '', error: '' });
        renderPage();
        written = [];
        commands = 0;
        stub(/** @type {any} */ (clipboard), /** @type {any} */ (command));
        $(`[data-action="${action}"]`).click();
        await settle();
        const label = `${clipboard}/${command}`;
        assert.deepEqual(written, expectWritten, label);
        assert.equal(commands, expectCommands, label);
        assert.equal(supportUi.copied, copied ? action : '', label);
        assert.equal(text('.contact [role="alert"] p') !== null, !copied, label);
        assert.equal(root.querySelector('textarea:not(#support-draft)'), null, 'the helper field is removed');
    }

    stub('ok', true);
    Object.assign(supportUi, { copied: '', error: '' });
    $('[data-action="support-copy-handle"]').click();
    await settle();
    const handle = $('[data-action="support-copy-handle"]');
    assert.equal(handle.getAttribute('data-copied'), 'true');
    assert.equal(handle.getAttribute('aria-label'), `Copied: ${HANDLE}`);
    assert.equal(text('.contact-main [role="status"]'), 'Copied');
    t.mock.timers.tick(1000);
    $('[data-action="support-copy-handle"]').click();
    await settle();
    t.mock.timers.tick(1499);
    assert.equal(supportUi.copied, 'support-copy-handle');
    t.mock.timers.tick(1);
    assert.equal(supportUi.copied, '');
    assert.equal($('[data-action="support-copy-handle"]').getAttribute('data-copied'), 'false');
    assert.equal(text('.contact-main [role="status"]'), '');
});
