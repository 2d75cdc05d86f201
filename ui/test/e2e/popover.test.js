// The popover in Chromium at its window's size: every hero in both languages and themes, the setup
// review, Escape, the ticking facts and the main actions against a scripted host, the gear and
// the footer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, consoleErrors, openContext, openSurface, shoot, picturesShown, sentOperations, emitState, scriptHost } from './harness.mjs';
import { screens, fixture } from '../fixtures/screens.mjs';

useBrowser();

const now = () => Math.floor(Date.now() / 1000);
let revision = 100;
/** A hero fixture with live times, so the facts and the access card read naturally. */
const heroState = (/** @type {string} */ name, language = 'en', extra = {}) => fixture('heroes', name, {
    language, connectedSince: now() - 250, grantExpiresAt: name === 'access-ended' ? 1735689600 : now() + 21 * 86_400,
    revision: ++revision, ...extra,
});

test('every hero in both languages and themes at 380 px', async () => {
    for (const [language, theme] of [['en', 'light'], ['ru', 'light'], ['en', 'dark'], ['ru', 'dark']]) {
        const context = await openContext(theme);
        const main = await openSurface(context, 'main', heroState('connected', language));
        assert.equal(await main.evaluate(() => document.documentElement.clientWidth), 380);
        for (const name of Object.keys(screens.heroes)) {
            // The loading screen is never fitted or shown: the shell waits for the first state.
            if (name === 'loading') continue;
            await emitState(main, heroState(name, language, name === 'connected' ? { availableUpdate: { version: '0.2.36' } } : {}));
            assert.ok(await picturesShown(main), `${name}: a picture did not load`);
            await shoot(main, `popover-${name}-${language}-${theme}`);
        }
        await emitState(main, heroState('setup', language));
        await main.click('[data-action="setup"]');
        await main.waitForSelector('.setup-review');
        await shoot(main, `popover-review-${language}-${theme}`);
        await context.close();
    }
    assert.deepEqual(consoleErrors, []);
});

test('setup review: a changed state drops it, Continue sends once, focus and Escape', async () => {
    const context = await openContext();
    const main = await openSurface(context, 'main', heroState('setup'));
    const focused = () => main.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute('data-action'));
    await main.click('[data-action="setup"]');
    await main.waitForSelector('.setup-review');
    assert.equal(await focused(), 'setup-title');
    // A review taller than the popover is fitted by its own scroll height.
    const fit = await main.evaluate(() => window.__fake.calls.filter((c) => c.command === 'fit_window').at(-1).args.height);
    assert.equal(fit, await main.evaluate(() => Math.ceil(document.querySelector('.setup-review').scrollHeight)));
    await emitState(main, heroState('setup', 'en', { setupState: 'unreachable' }));
    await main.waitForSelector('.popover');
    assert.equal(await main.$('.setup-review'), null);
    assert.equal(await focused(), 'setup');
    assert.deepEqual(await sentOperations(main), ['status']);

    // Escape closes the review first, then hides the popover.
    await main.click('[data-action="setup"]');
    await main.keyboard.press('Escape');
    await main.waitForSelector('.popover');
    const dismissals = () => main.evaluate(() => window.__fake.calls.filter((c) => c.command === 'dismiss_popover').length);
    assert.equal(await dismissals(), 0);
    await main.keyboard.press('Escape');
    assert.equal(await dismissals(), 1);

    await scriptHost(main, { setup: heroState('connecting') });
    await main.click('[data-action="setup"]');
    await main.click('[data-action="confirm-setup"]');
    await main.waitForSelector('.hero.con');
    assert.deepEqual(await sentOperations(main), ['status', 'setup']);
    await context.close();
});

test('while connected the facts tick each second on the page clock, only while the window is visible', async () => {
    const context = await openContext();
    // The page's timers run on a clock the test moves, so no tick depends on real time.
    await context.clock.install({ time: Date.now() });
    const connected = heroState('connected');
    const main = await openSurface(context, 'main', connected);
    await main.clock.pauseAt(Date.now() + 1000);
    await main.evaluate(() => {
        window.__heroChanges = 0;
        new MutationObserver((records) => { window.__heroChanges += records.length; })
            .observe(document.querySelector('.hero'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const seconds = async () => (await main.textContent('#session-time')).split(':').reduce((total, part) => total * 60 + Number(part), 0);
    const setVisibility = (/** @type {string} */ value) => main.evaluate((visibility) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
        document.dispatchEvent(new Event('visibilitychange'));
    }, value);

    await main.clock.runFor(1000);
    const start = await seconds();
    await main.clock.runFor(1000);
    assert.equal(await seconds(), start + 1);
    await main.clock.runFor(1000);
    assert.equal(await seconds(), start + 2);
    // A state with new traffic figures only updates them in place as well.
    await emitState(main, { ...connected, receivedBytes: 2 * 1024 ** 3 });
    assert.equal(await main.textContent('#received-total'), '2.0 GB');

    // Hidden, the facts stand still; shown again, they catch up before the next tick.
    await setVisibility('hidden');
    await main.clock.runFor(5000);
    assert.equal(await seconds(), start + 2);
    await setVisibility('visible');
    assert.equal(await seconds(), start + 7);
    await main.clock.runFor(1000);
    assert.equal(await seconds(), start + 8);
    assert.equal(await main.evaluate(() => window.__heroChanges), 0);
    await context.close();
});

test('connect, promo code and update reach the host; Quit waits for a request in flight', async () => {
    const context = await openContext();
    const main = await openSurface(context, 'main', heroState('disconnected'));
    await scriptHost(main, { connect: heroState('connected'), redeemPromo: heroState('connected'), update: heroState('updating') });
    await main.click('[data-action="connect"]');
    await main.waitForSelector('.hero.on');
    await emitState(main, heroState('access-ended'));
    await main.fill('#promo-input', 'spring-25');
    await main.press('#promo-input', 'Enter');
    await main.waitForSelector('.hero.on');
    await emitState(main, heroState('connected', 'en', { availableUpdate: { version: '0.2.36' } }));
    await main.click('.card.update [data-action="update"]');
    await main.waitForSelector('.hero.con');
    const actions = await main.evaluate(() => window.__fake.calls.filter((c) => c.command === 'host_request').map((c) => c.args.action));
    assert.deepEqual(actions.slice(1), [{ operation: 'connect' }, { operation: 'redeemPromo', promoCode: 'SPRING-25' }, { operation: 'update' }]);

    // A request that does not answer yet: Quit is disabled, Cancel (a disconnect) is not.
    await main.evaluate(() => { window.__fake.answer = () => new Promise(() => {}); });
    await emitState(main, heroState('disconnected'));
    await main.click('[data-action="connect"]');
    await main.waitForSelector('.hero.con [data-action="disconnect"]:not([disabled])');
    assert.equal(await main.isDisabled('[data-action="quit"]'), true);
    await context.close();
});

test('the settings button draws a gear that still reads as one at 16 px', async () => {
    const context = await openContext();
    const main = await openSurface(context, 'main', heroState('connected'));
    // The shipped drawing rasterised at 16 px, read as ink or not per pixel.
    const { enclosed, teeth } = await main.evaluate(async () => {
        const svg = /** @type {SVGElement} */ (document.querySelector('.ptop [data-action="open-settings"] svg').cloneNode(true));
        Object.entries({ xmlns: 'http://www.w3.org/2000/svg', width: '16', height: '16', stroke: '#000' })
            .forEach(([name, value]) => svg.setAttribute(name, value));
        const image = new Image();
        image.src = `data:image/svg+xml,${encodeURIComponent(svg.outerHTML)}`;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 16;
        const context2d = canvas.getContext('2d');
        context2d.drawImage(image, 0, 0, 16, 16);
        const { data } = context2d.getImageData(0, 0, 16, 16);
        const ink = (/** @type {number} */ x, /** @type {number} */ y) => data[(y * 16 + x) * 4 + 3] > 90;
        // Blank pixels reachable from the edge: a gear's rim shuts its inside off, a sun's rays do not.
        const outside = new Set();
        const queue = [];
        for (let i = 0; i < 16; i++) queue.push([i, 0], [i, 15], [0, i], [15, i]);
        while (queue.length > 0) {
            const [x, y] = /** @type {number[]} */ (queue.pop());
            if (x < 0 || y < 0 || x > 15 || y > 15 || ink(x, y) || outside.has(y * 16 + x)) continue;
            outside.add(y * 16 + x);
            queue.push([x + 1, y], [x - 1, y], [x, y + 1], [x, y - 1]);
        }
        const around = (/** @type {number} */ radius) => Array.from({ length: 72 }, (_, i) => {
            const angle = (i * 5 * Math.PI) / 180;
            return [Math.floor(8 + radius * Math.cos(angle)), Math.floor(8 + radius * Math.sin(angle))];
        });
        const enclosed = around(3.2).every(([x, y]) => ink(x, y) || !outside.has(y * 16 + x));
        // How far the ink reaches along each direction: far at a tooth, near in a notch.
        const teeth = Array.from({ length: 72 }, (_, i) => {
            const angle = (i * 5 * Math.PI) / 180;
            let reach = 0;
            for (let r = 0; r < 8; r += 0.25) {
                const [x, y] = [Math.floor(8 + r * Math.cos(angle)), Math.floor(8 + r * Math.sin(angle))];
                if (x >= 0 && y >= 0 && x < 16 && y < 16 && ink(x, y)) reach = r;
            }
            return reach >= 6;
        });
        return { enclosed, teeth };
    });
    assert.ok(enclosed, 'a closed rim around the hub');
    const runs = teeth.filter((far, i) => far && !teeth[(i + teeth.length - 1) % teeth.length]).length;
    assert.ok(runs >= 5 && runs <= 8, `teeth ${teeth.map(Number).join('')}`);
    await context.close();
});

test('the footer gives the account name the room the other items leave, and its full text as a tooltip', async () => {
    const context = await openContext();
    const long = 'alexandra.konstantinopolskaya@example.com';
    for (const [language, username, whole] of [['en', 'alex@example.com', true], ['ru', 'alex@example.com', true], ['ru', long, false]]) {
        const main = await openSurface(context, 'main', heroState('connected', language, { username }));
        const footer = await main.evaluate(() => {
            const [account, support, quit] = [...document.querySelectorAll('.pfoot > *')];
            const name = /** @type {HTMLElement} */ (account.querySelector('span'));
            const gap = parseFloat(getComputedStyle(account.parentElement).columnGap);
            return {
                title: account.getAttribute('title'),
                cut: name.scrollWidth > name.clientWidth,
                reachesSupport: Math.abs(account.getBoundingClientRect().right + gap - support.getBoundingClientRect().left) < 1,
                quitWhole: quit.scrollWidth <= quit.clientWidth,
            };
        });
        assert.deepEqual(footer, { title: username, cut: !whole, reachesSupport: true, quitWhole: true }, `${language} ${username}`);
        await main.close();
    }
    await context.close();
});
