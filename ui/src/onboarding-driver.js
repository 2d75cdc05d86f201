// The onboarding driver: once the user has started the flow in the onboarding window, it sends
// "setup" and "connect" by itself when the state allows, and retries a setup while the service is
// not reachable yet. Pure: the page feeds it the state, the pending count and the time.

/** @typedef {import('./types').VpnState} VpnState */
/** @typedef {{ kind: 'idle' } | { kind: 'connect' | 'setup', account: string | null }} Intent */

/** Retries of one setup intent, not of one attempt: six in all. */
export const SETUP_RETRY_DELAYS = Object.freeze([250, 500, 750, 1000, 1500, 2000]);

/** @param {VpnState} state */
const hasError = (state) => typeof state.error === 'string' && state.error !== '';

export class OnboardingDriver {
    constructor() {
        /** @type {Intent} */
        this.intent = { kind: 'idle' };
        this.waitingApproval = false;
        this.setupAttemptActive = false;
        this.retryCount = 0;
        /** @type {number | null} */
        this.retryAt = null;
    }

    get watchingApproval() {
        return this.intent.kind === 'setup' && this.waitingApproval;
    }

    /** @returns {string | null} */
    get account() {
        return this.intent.kind === 'idle' ? null : this.intent.account;
    }

    /**
     * @param {string | null | undefined} account
     * @param {boolean} [setup]
     */
    begin(account, setup = false) {
        this.cancel();
        this.intent = { kind: setup ? 'setup' : 'connect', account: account || null };
    }

    /** @param {string | null | undefined} account */
    waitForApproval(account) {
        if (this.intent.kind !== 'setup' || (this.intent.account !== null && this.intent.account !== (account || null))) {
            this.begin(account, true);
        }
        this.waitingApproval = true;
        this.setupAttemptActive = false;
        this.retryAt = null;
    }

    cancel() {
        this.intent = { kind: 'idle' };
        this.waitingApproval = false;
        this.setupAttemptActive = false;
        this.retryCount = 0;
        this.retryAt = null;
    }

    /** @param {number} now */
    retryDelayMs(now) {
        return this.retryAt === null ? null : Math.max(0, this.retryAt - now);
    }

    /**
     * The operation to send now, if any. The rules run in order and the first outcome ends the step.
     * @param {VpnState} state
     * @param {number} pending
     * @param {number} now
     * @returns {'setup' | 'connect' | null}
     */
    next(state, pending, now) {
        if (this.intent.kind === 'idle' || pending > 0 || state.busy === true) return null;
        const intent = this.intent;
        const username = typeof state.username === 'string' && state.username !== '' ? state.username : null;
        if (state.phase === 'signedOut' || state.phase === 'connected' || state.phase === 'disconnecting' ||
            (intent.account !== null && username !== intent.account)) {
            this.cancel();
            return null;
        }
        if (username !== null) intent.account = username;

        const approvalWait = state.error === 'approvalRequired' && state.setupState === 'approvalRequired';
        const approvalDone = state.error === 'approvalRequired' && state.setupState === 'ready';
        if (approvalWait) {
            this.setupAttemptActive = false;
            this.waitForApproval(this.account);
        }
        if (state.remoteUpdateRequired === true || state.access === 'suspended' || state.access === 'paused') {
            this.cancel();
            return null;
        }
        const settingUp = state.phase === 'setup' || state.phase === 'update';
        if (state.error === 'serviceUnavailable' && this.intent.kind === 'setup' && settingUp) {
            if (this.account === null || state.access !== 'active') {
                this.cancel();
                return null;
            }
            this.setupAttemptActive = false;
            if (this.retryAt === null) {
                const delay = SETUP_RETRY_DELAYS[this.retryCount];
                if (delay === undefined) {
                    this.cancel();
                    return null;
                }
                this.retryAt = now + delay;
                return null;
            }
            if (now < this.retryAt) return null;
            this.retryAt = null;
            this.retryCount += 1;
            this.setupAttemptActive = true;
            return 'setup';
        }
        if (hasError(state) && state.error !== 'busy' && !approvalWait && !approvalDone) {
            this.cancel();
            return null;
        }
        if (state.error === 'busy' || this.account === null || state.access !== 'active') return null;
        if (this.intent.kind === 'setup' && settingUp && state.setupState === 'ready' && !this.setupAttemptActive) {
            this.waitingApproval = false;
            this.retryAt = null;
            this.setupAttemptActive = true;
            return 'setup';
        }
        if (state.phase === 'disconnected' && state.setupComplete === true && state.updateRequired !== true) {
            this.cancel();
            return 'connect';
        }
        return null;
    }
}
