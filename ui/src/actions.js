// Page actions shared by several screens: rule lists, filtering, promo codes, agent integration
// calls and the diagnostics export.

import { invoke } from './native.js';
import {
    store, page, hooks, ruleEditor, agentsUi, supportUi, rulesLocked, sendOperation,
} from './store.js';
import { validateRules, normalizeDomainPattern, defaultDirectRules, isBlank } from './domain.js';
import { currentApp, byAttribute } from './render.js';
import { supportHandle } from './support.js';
import { deployment } from './deployment.js';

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
 * @param {string | null} id
 * @param {string} input
 */
function openEditor(id, input) {
    Object.assign(ruleEditor, { id, input, open: true, error: '' });
    store.render();
    const field = globalThis.document?.getElementById('domain-input');
    if (field) field.focus();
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
        openEditor(id, rule.pattern);
    } else if (kind === 'toggle') {
        void saveRules(rules.map((r) => (r.id === id ? { ...r, enabled: !r.enabled } : r)));
    } else {
        void saveRules(rules.filter((r) => r.id !== id));
    }
}

/**
 * The rule the editor would save: the edited rule's id and enabled flag, or a new enabled rule.
 * @param {string} id
 * @returns {{ ok: true, rule: RuleInput } | { ok: false, error: string }}
 */
function candidateRule(id) {
    const normalised = normalizeDomainPattern(ruleEditor.input);
    if (!normalised.ok) return normalised;
    const existing = currentRules().find((r) => r.id === id);
    return { ok: true, rule: { id, pattern: normalised.pattern, enabled: existing ? existing.enabled : true } };
}

/**
 * @param {ReadonlyArray<RuleInput>} rules
 * @param {RuleInput} candidate
 */
function withCandidate(rules, candidate) {
    return rules.some((r) => r.id === candidate.id)
        ? rules.map((r) => (r.id === candidate.id ? candidate : r))
        : [...rules, candidate];
}

/** Stands in for a new rule's id in the live check, which must never collide with a real one. */
const UNSAVED_ID = 'unsaved';

/**
 * The editor's live check at render time: the normalised preview, and the error to show (the
 * check's own, else the one left by the last action).
 * @returns {{ preview: string, error: string }}
 */
export function editorCheck() {
    if (!ruleEditor.open || isBlank(ruleEditor.input)) return { preview: '', error: ruleEditor.error };
    const candidate = candidateRule(ruleEditor.id ?? UNSAVED_ID);
    if (!candidate.ok) return { preview: '', error: candidate.error };
    const failure = validateRules(withCandidate(currentRules(), candidate.rule));
    return { preview: candidate.rule.pattern, error: failure ?? ruleEditor.error };
}

/**
 * Sends the edited list and closes the editor only once the host's state holds the rule, so a
 * refused or unapplied save leaves the typed text for the user to correct or retry.
 */
async function saveEditedRule() {
    const candidate = candidateRule(ruleEditor.id ?? newRuleId());
    if (!candidate.ok) {
        ruleEditor.error = candidate.error;
        store.render();
        return;
    }
    const saved = candidate.rule;
    if (!(await saveRules(withCandidate(currentRules(), saved)))) return;
    if (currentRules().some((r) => r.id === saved.id && r.pattern === saved.pattern)) {
        Object.assign(ruleEditor, { id: null, input: '', open: false, error: '' });
    }
    store.render();
}

/** @param {'add-domain' | 'save-domain' | 'cancel-domain' | 'enable-presets'} action */
export function ruleEditorAction(action) {
    if (action === 'cancel-domain') {
        Object.assign(ruleEditor, { open: false, error: '' });
        store.render();
        return;
    }
    if (rulesLocked()) return;
    const rules = currentRules();
    if (action === 'add-domain') {
        openEditor(null, '');
    } else if (action === 'save-domain') {
        void saveEditedRule();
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
 * A reply counts only in the shape the installer gives; anything else keeps the last status.
 * @param {unknown} reply
 * @returns {reply is import('./types').AgentIntegrationStatus}
 */
function isAgentStatus(reply) {
    if (!reply || typeof reply !== 'object') return false;
    const status = /** @type {Record<string, unknown>} */ (reply);
    return typeof status.executable === 'string' && typeof status.cliInstalled === 'boolean' &&
        Array.isArray(status.skills) && status.skills.every((skill) => skill && typeof skill === 'object' &&
            typeof skill.target === 'string' && typeof skill.status === 'string' && typeof skill.path === 'string');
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
        if (isAgentStatus(reply)) agentsUi.integration = reply;
        else agentsUi.failure = currentApp().agentErrorText();
    } catch {
        agentsUi.failure = currentApp().agentErrorText();
    } finally {
        agentsUi.pending = false;
        store.render();
    }
}

/** A cancelled save dialog puts back the outcome shown before it; every failure reads "failed". */
export async function saveDiagnostics() {
    if (!page.native || supportUi.exportState === 'saving') return;
    const previous = supportUi.exportState;
    supportUi.exportState = 'saving';
    store.render();
    try {
        const reply = /** @type {{ status?: unknown } | null} */ (await invoke('save_diagnostics', { language: store.state.language }));
        const status = reply?.status;
        if (status === 'cancelled') supportUi.exportState = previous;
        else supportUi.exportState = status === 'saved' || status === 'partial' ? status : 'failed';
    } catch {
        supportUi.exportState = 'failed';
    } finally {
        store.render();
    }
}

/** Opens the support chat with the draft; the design preview opens the chat link itself. */
export async function openSupportChat() {
    supportUi.error = '';
    if (!page.native) {
        globalThis.window?.open(deployment.supportLink, '_blank', 'noopener');
        return;
    }
    try {
        await invoke('open_support', { draft: supportUi.draft });
    } catch (error) {
        supportUi.error = typeof error === 'string' && error !== '' ? error : 'open_failed';
    }
    store.render();
}

export const COPY_FEEDBACK_MS = 2500;

/**
 * The asynchronous clipboard first; where it is refused, the older copy command on a hidden field.
 * @param {string} text
 */
async function writeClipboard(text) {
    try {
        await globalThis.navigator.clipboard.writeText(text);
        return true;
    } catch {
        // Falls through to the copy command.
    }
    const doc = globalThis.document;
    const active = doc.activeElement;
    const field = doc.createElement('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    field.setAttribute('aria-hidden', 'true');
    field.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;opacity:0';
    doc.body.append(field);
    field.select();
    let copied = false;
    try {
        copied = doc.execCommand('copy') === true;
    } catch {
        copied = false;
    } finally {
        field.remove();
        if (active instanceof globalThis.HTMLElement) active.focus();
    }
    return copied;
}

/**
 * Copies the draft or the bot handle. Each copy starts its own timer, so the first one to fire ends
 * the feedback.
 * @param {'support-copy-draft' | 'support-copy-handle'} action
 */
export async function copySupportText(action) {
    supportUi.error = '';
    const text = action === 'support-copy-draft' ? supportUi.draft : supportHandle();
    if (await writeClipboard(text)) {
        supportUi.copied = action;
        globalThis.setTimeout(() => {
            supportUi.copied = '';
            store.render();
        }, COPY_FEEDBACK_MS);
    } else {
        supportUi.error = 'copy_failed';
    }
    store.render();
}

export { hooks };
