// Page actions shared by several screens: rule lists, filtering, promo codes, agent integration
// calls and the diagnostics export.

import { invoke } from './native.js';
import {
    store, page, hooks, ruleEditor, agentsUi, supportUi, rulesLocked, sendOperation,
} from './store.js';
import { validateRules, normalizeDomainPattern, defaultDirectRules } from './domain.js';
import { currentApp, byAttribute } from './render.js';

/** @typedef {import('./types').RuleInput} RuleInput */

/**
 * Sends a whole rule list after checking it here, so the editor shows the error at once.
 * @param {ReadonlyArray<RuleInput>} rules
 * @returns {Promise<boolean>} whether the list was sent
 */
export async function saveRules(rules) {
    if (rulesLocked()) return false;
    ruleEditor.error = '';
    const failure = validateRules(rules);
    if (failure) {
        ruleEditor.error = failure;
        store.render();
        return false;
    }
    const focusKey = globalThis.document?.activeElement?.getAttribute('data-focus') ?? null;
    await sendOperation('rules', { rules: [...rules] });
    if (focusKey) {
        const target = globalThis.document.querySelector(byAttribute('data-focus', focusKey));
        if (target) /** @type {HTMLElement} */ (target).focus();
    }
    return true;
}

export function toggleFiltering() {
    if (rulesLocked()) return;
    void sendOperation('filtering', { filteringEnabled: !(store.state.filteringEnabled === true) });
}

export function submitPromo() {
    if (page.surface === 'welcome') hooks.beginOnboarding();
    const operation = store.state.phase === 'signedOut' ? 'signIn' : 'redeemPromo';
    void sendOperation(operation, { promoCode: store.promo.trim().toUpperCase() });
}

/** @returns {RuleInput[]} */
function currentRules() {
    return Array.isArray(store.state.rules) ? store.state.rules : [];
}

function newRuleId() {
    return globalThis.crypto.randomUUID();
}

/**
 * @param {'toggle' | 'edit' | 'remove'} kind
 * @param {string} id
 */
export function ruleAction(kind, id) {
    if (rulesLocked()) return;
    const rules = currentRules();
    const rule = rules.find((r) => r.id === id);
    if (!rule) return;
    if (kind === 'edit') {
        Object.assign(ruleEditor, { id, input: rule.pattern, open: true, error: '' });
        store.render();
    } else if (kind === 'toggle') {
        void saveRules(rules.map((r) => (r.id === id ? { ...r, enabled: !r.enabled } : r)));
    } else {
        void saveRules(rules.filter((r) => r.id !== id));
    }
}

/** @param {'add-domain' | 'save-domain' | 'cancel-domain' | 'enable-presets'} action */
export function ruleEditorAction(action) {
    if (action === 'cancel-domain') {
        Object.assign(ruleEditor, { id: null, input: '', open: false, error: '' });
        store.render();
        return;
    }
    if (rulesLocked()) return;
    const rules = currentRules();
    if (action === 'add-domain') {
        Object.assign(ruleEditor, { id: null, input: '', open: true, error: '' });
        store.render();
    } else if (action === 'save-domain') {
        const normalised = normalizeDomainPattern(ruleEditor.input);
        if (!normalised.ok) {
            ruleEditor.error = normalised.error;
            store.render();
            return;
        }
        const next = ruleEditor.id === null
            ? [...rules, { id: newRuleId(), pattern: normalised.pattern, enabled: true }]
            : rules.map((r) => (r.id === ruleEditor.id ? { ...r, pattern: normalised.pattern } : r));
        if (validateRules(next) === null) Object.assign(ruleEditor, { id: null, input: '', open: false });
        void saveRules(next);
    } else {
        const present = new Set(rules.map((r) => r.pattern));
        const next = rules.map((r) => (defaultDirectRules.includes(r.pattern) ? { ...r, enabled: true } : r));
        for (const pattern of defaultDirectRules) {
            if (!present.has(pattern)) next.push({ id: newRuleId(), pattern, enabled: true });
        }
        void saveRules(next);
    }
}

/** Asks for the agent integration status; one agent call at a time. */
export function requestAgentStatus() {
    void agentCall('cli', 'status');
}

/**
 * @param {string} target
 * @param {string} operation
 */
export async function agentCall(target, operation) {
    if (!page.native || agentsUi.pending) return;
    agentsUi.pending = true;
    agentsUi.failure = '';
    store.render();
    try {
        const reply = await invoke('agent_integration', { target, operation });
        agentsUi.integration = /** @type {import('./types').AgentIntegrationStatus} */ (reply);
    } catch {
        agentsUi.failure = currentApp().agentErrorText();
    } finally {
        agentsUi.pending = false;
        store.render();
    }
}

export async function saveDiagnostics() {
    if (!page.native || supportUi.exportState === 'saving') return;
    supportUi.exportState = 'saving';
    store.render();
    try {
        const reply = /** @type {{ status?: unknown } | null} */ (await invoke('save_diagnostics', { language: store.state.language }));
        const status = reply?.status;
        supportUi.exportState = status === 'saved' || status === 'partial' || status === 'failed' ? status : 'idle';
    } catch {
        supportUi.exportState = 'failed';
    } finally {
        store.render();
    }
}

/** Opens the support chat with the draft. */
export async function openSupportChat() {
    supportUi.error = '';
    try {
        await invoke('open_support', { draft: supportUi.draft });
    } catch (error) {
        supportUi.error = typeof error === 'string' ? error : 'open_failed';
        store.render();
    }
}

export { hooks };
