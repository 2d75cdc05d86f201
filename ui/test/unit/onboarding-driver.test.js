// The onboarding driver on its own: which operation each state asks for, and its retry schedule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { OnboardingDriver, SETUP_RETRY_DELAYS } from '../../src/onboarding-driver.js';

const NOW = 10_000;

/** @param {Record<string, unknown>} extra */
const state = (extra = {}) => /** @type {any} */ ({
    revision: 1, phase: 'disconnected', username: 'alex', access: 'active', setupState: 'ready', setupComplete: true,
    updateRequired: false, busy: false, error: null, ...extra,
});

/** @param {Partial<OnboardingDriver>} fields */
function driverWith(fields) {
    return Object.assign(new OnboardingDriver(), fields);
}

/** @param {OnboardingDriver} d */
const snapshot = (d) => ({
    intent: d.intent, waitingApproval: d.waitingApproval, setupAttemptActive: d.setupAttemptActive,
    retryCount: d.retryCount, retryAt: d.retryAt,
});

const IDLE = snapshot(new OnboardingDriver());
const connect = (account = 'alex') => ({ intent: { kind: 'connect', account } });
const setup = (account = 'alex', extra = {}) => ({ intent: { kind: 'setup', account }, ...extra });

test('next: one operation or none per state, with the driver after it', () => {
    const setupState = (extra = {}) => state({ phase: 'setup', setupComplete: false, ...extra });
    const cases = [
        ['idle intent', {}, state(), 0, null, IDLE],
        ['a request in flight', connect(), state(), 1, null, { ...IDLE, ...connect() }],
        ['host busy', connect(), state({ busy: true }), 0, null, { ...IDLE, ...connect() }],
        ['signed out', connect(), state({ phase: 'signedOut', username: null }), 0, null, IDLE],
        ['connected already', connect(), state({ phase: 'connected' }), 0, null, IDLE],
        ['disconnecting', setup(), state({ phase: 'disconnecting' }), 0, null, IDLE],
        // The account check comes before the user name is adopted.
        ['another account', connect('alex'), state({ username: 'bob' }), 0, null, IDLE],
        ['account gone', connect('alex'), state({ phase: 'access', username: null }), 0, null, IDLE],
        ['adopts the user', connect(null), state({ phase: 'access', access: null }), 0, null, { ...IDLE, ...connect('alex') }],
        ['approval pending', connect(), setupState({ error: 'approvalRequired', setupState: 'approvalRequired' }), 0, null,
            { ...IDLE, ...setup('alex', { waitingApproval: true }) }],
        ['approval given', setup('alex', { waitingApproval: true }), setupState({ error: 'approvalRequired', setupState: 'ready' }), 0, 'setup',
            { ...IDLE, ...setup('alex', { setupAttemptActive: true }) }],
        ['update demanded', connect(), state({ remoteUpdateRequired: true }), 0, null, IDLE],
        ['access suspended', connect(), state({ phase: 'access', access: 'suspended' }), 0, null, IDLE],
        ['access paused', setup(), setupState({ access: 'paused' }), 0, null, IDLE],
        ['service away without access', setup(), setupState({ error: 'serviceUnavailable', access: 'expired' }), 0, null, IDLE],
        ['service away: schedule', setup('alex', { setupAttemptActive: true }), setupState({ error: 'serviceUnavailable' }), 0, null,
            { ...IDLE, ...setup(), retryAt: NOW + 250 }],
        ['service away: not yet', setup('alex', { retryAt: NOW + 1 }), setupState({ error: 'serviceUnavailable' }), 0, null,
            { ...IDLE, ...setup(), retryAt: NOW + 1 }],
        ['service away: retry', setup('alex', { retryAt: NOW, retryCount: 2 }), setupState({ error: 'serviceUnavailable', phase: 'update' }), 0, 'setup',
            { ...IDLE, ...setup(), retryCount: 3, setupAttemptActive: true }],
        ['service away: retries spent', setup('alex', { retryCount: 6 }), setupState({ error: 'serviceUnavailable' }), 0, null, IDLE],
        ['service away while connecting', connect(), state({ error: 'serviceUnavailable' }), 0, null, IDLE],
        ['setup declined', setup(), setupState({ error: 'cancelled' }), 0, null, IDLE],
        ['busy answer waits', setup(), setupState({ error: 'busy' }), 0, null, { ...IDLE, ...setup() }],
        ['no access yet', connect(), state({ phase: 'access', access: 'expired' }), 0, null, { ...IDLE, ...connect() }],
        ['service ready', setup(), setupState(), 0, 'setup', { ...IDLE, ...setup(), setupAttemptActive: true }],
        ['setup under way', setup('alex', { setupAttemptActive: true }), setupState(), 0, null, { ...IDLE, ...setup(), setupAttemptActive: true }],
        ['set-up word the page does not list', setup(), setupState({ setupState: 'starting' }), 0, null, { ...IDLE, ...setup() }],
        ['connect intent does not set up', connect(), setupState(), 0, null, { ...IDLE, ...connect() }],
        ['ready to connect', setup(), state(), 0, 'connect', IDLE],
        ['update still required', connect(), state({ updateRequired: true }), 0, null, { ...IDLE, ...connect() }],
        ['set-up not complete', connect(), state({ setupComplete: false }), 0, null, { ...IDLE, ...connect() }],
    ];
    for (const [name, before, input, pending, operation, after] of cases) {
        const driver = driverWith(/** @type {any} */ (before));
        assert.equal(driver.next(input, /** @type {number} */ (pending), NOW), operation, `${name}: operation`);
        assert.deepEqual(snapshot(driver), after, `${name}: driver`);
    }
});

test('seven serviceUnavailable answers give six re-sends on the fixed schedule, then the driver stops', () => {
    const driver = new OnboardingDriver();
    driver.begin('alex', true);
    const failing = state({ phase: 'setup', setupComplete: false, error: 'serviceUnavailable' });
    const retryAts = [];
    const sends = [];
    let now = 1_000;
    for (let answer = 0; answer < 7; answer += 1) {
        // The answer arrives; the driver schedules (or gives up).
        assert.equal(driver.next(failing, 0, now), null);
        if (driver.retryAt === null) break;
        retryAts.push(driver.retryAt - now);
        assert.equal(driver.next(failing, 0, driver.retryAt - 1), null, 'not before its time');
        now = driver.retryAt;
        assert.equal(driver.retryDelayMs(now - 100), 100);
        assert.equal(driver.next(failing, 0, now), 'setup');
        sends.push(now);
        now += 40;
    }
    assert.deepEqual(retryAts, [...SETUP_RETRY_DELAYS]);
    assert.equal(sends.length, 6);
    assert.deepEqual(snapshot(driver), IDLE);
    assert.equal(driver.retryDelayMs(now), null);
});

test('waitForApproval keeps a setup intent of the same account and restarts one for another', () => {
    const driver = driverWith({ intent: { kind: 'setup', account: 'alex' }, retryCount: 3, retryAt: 99, setupAttemptActive: true });
    driver.waitForApproval('alex');
    assert.deepEqual(snapshot(driver), { ...IDLE, ...setup(), waitingApproval: true, retryCount: 3 });
    assert.equal(driver.watchingApproval, true);
    driver.waitForApproval('bob');
    assert.deepEqual(snapshot(driver), { ...IDLE, ...setup('bob'), waitingApproval: true });
    driver.begin('bob');
    assert.equal(driver.watchingApproval, false);
});
