import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { installDom, settle } from '../dom.mjs';

const env = installDom({ surface: 'main' });
const { store, page, analytics, acceptState, sendOperation, initialState, pageBusy, isSignedIn, rulesLocked } =
    await import('../../src/store.js');

/** @type {Array<[string, any]>} */
let tracked = [];
let renders = 0;

beforeEach(() => {
    env.calls.length = 0;
    store.state = initialState();
    store.pending = 0;
    page.native = true;
    tracked = [];
    renders = 0;
    analytics.track = (name, props) => tracked.push([name, props]);
    store.render = () => { renders += 1; };
    store.receive = () => {};
});

const state = (revision, extra = {}) => ({ revision, phase: 'disconnected', language: 'en', ...extra });

test('initial state', () => {
    const s = initialState();
    assert.equal(s.revision, 0);
    assert.equal(s.phase, 'loading');
    assert.equal(s.autoConnect, true);
    assert.deepEqual(s.rules, []);
});

test('acceptState takes only known phases with newer safe-integer revisions', () => {
    store.state = state(5);
    const cases = [
        [state(6), true],
        [state(5), false],
        [state(4), false],
        [state(0), false],
        [{ ...state(7), phase: 'sleeping' }, false],
        [{ ...state(7), phase: undefined }, false],
        [{ ...state(7), revision: '7' }, false],
        [{ ...state(7), revision: 7.5 }, false],
        [{ ...state(7), revision: 2 ** 53 }, false],
        [state(2 ** 53 - 1), true],
        [null, false],
        ['{"revision":9}', false],
    ];
    for (const [candidate, accepted] of cases) {
        store.state = state(5);
        assert.equal(acceptState(candidate), accepted, JSON.stringify(candidate));
        if (accepted) assert.equal(store.state, candidate, 'keeps the object itself');
    }
});

test('acceptState reports phase changes natively and hands both states to the hook', () => {
    store.state = state(1);
    /** @type {any[]} */
    const received = [];
    store.receive = (next, previous) => received.push([next.revision, previous.revision]);
    acceptState(state(2));
    acceptState({ ...state(3), phase: 'connected', error: null });
    acceptState({ ...state(4), phase: 'disconnected', error: 'dnsUnavailable' });
    assert.deepEqual(received, [[2, 1], [3, 2], [4, 3]]);
    assert.deepEqual(tracked.map(([name, p]) => [name, p.phase, p.outcome]), [
        ['desktop state changed', 'connected', 'success'],
        ['desktop state changed', 'disconnected', 'failure'],
    ]);
    page.native = false;
    acceptState({ ...state(5), phase: 'connecting' });
    assert.equal(tracked.length, 2);
});

test('sendOperation drops operations while one is pending, except the stopping ones', async () => {
    store.state = state(3);
    const connect = sendOperation('connect');
    assert.deepEqual(env.calls.map((c) => c.args), [{ action: { operation: 'connect' } }]);
    await sendOperation('update');
    void sendOperation('disconnect');
    void sendOperation('cancelSignIn');
    assert.deepEqual(env.calls.map((c) => c.args.action.operation), ['connect', 'disconnect', 'cancelSignIn']);
    assert.equal(store.pending, 3);
    assert.equal(pageBusy(), true);
    for (const call of env.calls) call.resolve({ ...state(4), phase: 'connecting' });
    await connect;
    await settle();
    assert.equal(store.pending, 0);
    const completed = tracked.filter(([name]) => name === 'desktop action completed');
    assert.deepEqual(completed.map(([, p]) => p.operation), ['connect', 'disconnect', 'cancelSignIn']);
});

test('sendOperation outcomes', async () => {
    const cases = [
        // reply or rejection, whether a newer state arrives meanwhile, expected error
        [{ reject: 'busy' }, false, 'busy'],
        // The shell rejects with an Error carrying the code.
        [{ reject: new Error('forbidden') }, false, 'forbidden'],
        [{ reject: new Error('message_too_long') }, false, 'message_too_long'],
        [{ reject: new Error('') }, false, 'serviceUnavailable'],
        [{ reject: { code: 'x' } }, false, 'serviceUnavailable'],
        [{ reject: '' }, false, 'serviceUnavailable'],
        [{ reply: { error: 'busy' } }, false, 'busy'],
        [{ reply: {} }, false, 'invalid_response'],
        [{ reply: null }, false, 'invalid_response'],
        [{ reply: { phase: 7 } }, false, 'invalid_response'],
        [{ reject: 'routingFailed' }, true, 'conflictingNetwork'],
        [{ reply: { error: 'busy' } }, true, 'conflictingNetwork'],
        [{ reply: { ...state(9), error: 'dnsUnavailable' } }, false, 'dnsUnavailable'],
        [{ reply: state(9) }, false, null],
    ];
    for (const [answer, newer, expected] of cases) {
        env.calls.length = 0;
        store.state = { ...state(3), error: 'old' };
        const sent = sendOperation('connect');
        assert.equal(store.state.error, null, 'cleared when the request starts');
        if (newer) acceptState({ ...state(4), error: 'conflictingNetwork' });
        if ('reject' in answer) env.calls[0].reject(answer.reject); else env.calls[0].resolve(answer.reply);
        await sent;
        assert.equal(store.state.error ?? null, expected, JSON.stringify([answer, newer]));
        assert.equal(tracked.at(-1)?.[1].outcome, expected ? 'failure' : 'success');
    }
});

test('derived predicates', () => {
    store.state = { ...state(1), phase: 'connected', username: 'a' };
    assert.equal(isSignedIn(), true);
    assert.equal(rulesLocked(), false);
    store.state = { ...state(1), phase: 'signingIn', username: 'a' };
    assert.equal(isSignedIn(), false);
    store.state = { ...state(1), phase: 'connected', username: '' };
    assert.equal(isSignedIn(), false);
    for (const phase of ['loading', 'connecting', 'disconnecting', 'updating', 'restarting']) {
        store.state = { ...state(1), phase };
        assert.equal(rulesLocked(), true, phase);
    }
    store.state = { ...state(1), updateRequired: true };
    assert.equal(rulesLocked(), true);
    store.state = { ...state(1), busy: true };
    assert.equal(pageBusy(), true);
    assert.equal(rulesLocked(), true);
});
