// The settings window's flows in Chromium: every tab on screen, the rule editor, tab persistence,
// the Agents tab and the Support tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, consoleErrors, baseState, openContext, openSurface, shoot, picturesShown } from './harness.mjs';

useBrowser();

const TABS = ['general', 'routing', 'account', 'updates', 'agents', 'support'];

/** @param {string} language */
function settingsState(language) {
    const now = Math.floor(Date.now() / 1000);
    return baseState(language, {
        launchAtLogin: true, autoConnect: true, deviceLimit: 3, updateCheckedAt: now - 3600,
        devices: [
            { id: 'd1', name: 'ALEX-PC', status: 'active', enforcement: 'applied', current: true, lastHandshakeAt: now - 60 },
            { id: 'd2', name: 'Pixel 8', status: 'active', enforcement: 'applied', current: false, lastHandshakeAt: now - 90_000 },
            { id: 'd3', name: 'Old laptop', status: 'revoked', enforcement: 'pending', current: false, lastHandshakeAt: null },
        ],
    });
}

test('every tab in both languages and themes', async () => {
    for (const [language, theme] of [['en', 'light'], ['ru', 'light'], ['en', 'dark'], ['ru', 'dark']]) {
        const context = await openContext(theme);
        const settings = await openSurface(context, 'settings', settingsState(language));
        for (const tab of TABS) {
            await settings.click(`[data-tab="${tab}"]`);
            if (tab === 'agents') await settings.waitForSelector('.cli-line code');
            assert.ok(await picturesShown(settings), `${tab}: a picture did not load`);
            await shoot(settings, `settings-${tab}-${language}-${theme}`);
        }
        await settings.click('[data-tab="account"]');
        await settings.click('[data-confirm="d2"]');
        await shoot(settings, `settings-confirmation-${language}-${theme}`);
        await context.close();
    }
    assert.deepEqual(consoleErrors, []);
});

test('a rule typed and saved with Enter, and the tab kept across a reload', async () => {
    const context = await openContext();
    const state = settingsState('en');
    const settings = await openSurface(context, 'settings', state);
    // The host applies a rule list and publishes the state that holds it.
    await settings.evaluate((start) => {
        let current = start;
        window.__fake.answer = (action) => {
            if (action.operation === 'rules') current = { ...current, revision: current.revision + 1, rules: action.rules };
            return current;
        };
    }, state);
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
    await shoot(settings, 'settings-rule-editor-en-light');
    await settings.keyboard.press('Enter');
    await settings.waitForSelector('#domain-input', { state: 'detached' });
    assert.deepEqual(await settings.locator('.rule .pattern').allTextContents(), ['*.ru', 'mail.ru', 'www.news.example']);

    await settings.reload();
    await settings.waitForFunction(() => window.__fake.titles.length > 0);
    assert.equal(await settings.getAttribute('button.tab.sel', 'data-tab'), 'routing');
    await context.close();
});

test('agents install once per click; the draft holds 1,500 characters; the result line turns into an alert', async () => {
    const context = await openContext();
    const settings = await openSurface(context, 'settings', settingsState('en'));
    await settings.click('[data-tab="agents"]');
    const install = '[data-agent-target="codex"][data-agent-operation="install"]';
    await settings.waitForSelector(install);
    await settings.dblclick(install);
    await settings.waitForSelector('[data-agent-target="codex"][data-agent-operation="remove"]');
    const installs = await settings.evaluate(() => window.__fake.calls
        .filter((c) => c.command === 'agent_integration' && c.args.operation === 'install').length);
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
    await shoot(settings, 'settings-support-draft-en-light');
    await context.close();
    assert.deepEqual(consoleErrors, []);
});

test('the tool path wraps only after its separators and keeps the whole path as a tooltip', async () => {
    const context = await openContext();
    const path = 'C:\\Users\\Alexandra Konstantinopolskaya\\AppData\\Local\\TalvoVPN\\bin\\talvo.exe';
    for (const language of ['en', 'ru']) {
        const settings = await openSurface(context, 'settings', settingsState(language));
        await settings.evaluate((executable) => { window.__fake.agents.executable = executable; }, path);
        await settings.click('[data-tab="agents"]');
        await settings.waitForSelector('.cli-line code');
        const { text, title, breaks } = await settings.evaluate(() => {
            const code = /** @type {HTMLElement} */ (document.querySelector('.cli-line code'));
            // The characters after which the next one starts a new line.
            const tops = [];
            const walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
            for (let node = walker.nextNode(); node; node = walker.nextNode()) {
                for (let i = 0; i < node.length; i++) {
                    const range = document.createRange();
                    range.setStart(node, i);
                    range.setEnd(node, i + 1);
                    tops.push([node.data[i], range.getBoundingClientRect().top]);
                }
            }
            const breaks = tops.flatMap(([, top], i) => (i > 0 && top > tops[i - 1][1] + 1 ? [tops[i - 1][0]] : []));
            return { text: code.textContent, title: code.title, breaks };
        });
        assert.equal(text, path);
        assert.equal(title, path);
        assert.ok(breaks.length > 0, `${language}: the path fits one line, so wrapping is not tested`);
        assert.deepEqual(breaks.filter((c) => c !== '\\' && c !== '/'), [], `${language}: breaks after ${breaks.join(' ')}`);
        await shoot(settings, `settings-agents-long-path-${language}`);
        await settings.close();
    }
    await context.close();
});

test('an invalid rule keeps its warning colour while the field has focus, in both themes', async () => {
    for (const theme of ['light', 'dark']) {
        const context = await openContext(theme);
        const settings = await openSurface(context, 'settings', settingsState('en'));
        await settings.click('[data-tab="routing"]');
        await settings.click('[data-action="add-domain"]');
        await settings.keyboard.type('mail.ru');
        await settings.waitForSelector('#domain-input[aria-invalid="true"]');
        const look = await settings.evaluate(() => {
            const field = /** @type {HTMLElement} */ (document.getElementById('domain-input'));
            // The danger colour as the engine resolves it.
            const probe = document.createElement('i');
            probe.style.color = 'var(--danger)';
            document.body.append(probe);
            const danger = getComputedStyle(probe).color;
            probe.remove();
            const style = getComputedStyle(field);
            return { focused: document.activeElement === field, danger, border: style.borderTopColor, outline: style.outlineColor, ring: style.outlineStyle };
        });
        assert.deepEqual(look, { focused: true, danger: look.danger, border: look.danger, outline: look.danger, ring: 'solid' }, theme);
        await shoot(settings, `settings-rule-invalid-focused-${theme}`);
        await context.close();
    }
});
