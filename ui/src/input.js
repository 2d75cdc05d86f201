// Delegated input: three listeners on the root and one on the document turn every click, key and
// keystroke into page actions, host operations or native commands.

import { invoke } from './native.js';
import {
    store, page, hooks, settingsUi, popoverUi, supportUi, ruleEditor, setupReview, sendOperation,
    selectTab,
} from './store.js';
import { openSetupReview, closeSetupReview, confirmSetupReview } from './review.js';
import {
    saveRules, toggleFiltering, submitPromo, ruleAction, ruleEditorAction, requestAgentStatus, agentCall,
    saveDiagnostics, openSupportChat, copySupportText,
} from './actions.js';
import { openSupport } from './support.js';
import { byAttribute } from './render.js';

/** @param {Element} root */
function focusPromo(root) {
    const field = root.querySelector(byAttribute('data-focus', 'promo'));
    if (field) /** @type {HTMLElement} */ (field).focus();
}

/** @param {Event} event */
function onInput(event) {
    const target = /** @type {HTMLInputElement} */ (event.target);
    const key = target?.getAttribute?.('data-focus');
    if (key === 'support-draft') supportUi.draft = target.value;
    else if (key === 'promo') store.promo = target.value;
    else if (key === 'domain') {
        ruleEditor.input = target.value;
        ruleEditor.error = '';
        store.render();
    }
}

/** @param {KeyboardEvent} event */
function onRootKey(event) {
    if (event.key !== 'Enter') return;
    const target = /** @type {HTMLInputElement} */ (event.target);
    const key = target?.getAttribute?.('data-focus');
    if (key === 'domain') {
        event.preventDefault();
        ruleEditorAction('save-domain');
    } else if (key === 'promo' && target.value.trim() !== '') {
        event.preventDefault();
        submitPromo();
    }
}

/** @param {Element} modal */
function trapTab(modal, /** @type {KeyboardEvent} */ event) {
    const items = [...modal.querySelectorAll('button:not([disabled]), input:not([disabled]), a[href]')];
    if (items.length === 0) return;
    const first = /** @type {HTMLElement} */ (items[0]);
    const last = /** @type {HTMLElement} */ (items[items.length - 1]);
    const active = globalThis.document.activeElement;
    if (!active || !modal.contains(active)) {
        event.preventDefault();
        first.focus();
    } else if (event.shiftKey && active === first) {
        event.preventDefault();
        last.focus();
    } else if (!event.shiftKey && active === last) {
        event.preventDefault();
        first.focus();
    }
}

/** @param {KeyboardEvent} event */
function onDocumentKey(event) {
    if (event.key === 'Tab') {
        const modal = globalThis.document.querySelector('[aria-modal="true"]');
        if (modal) trapTab(modal, event);
        return;
    }
    if (event.key !== 'Escape') return;
    if (setupReview.open) {
        closeSetupReview();
        store.render();
    } else if (ruleEditor.open) {
        Object.assign(ruleEditor, { id: null, input: '', open: false, error: '' });
        store.render();
    } else if (settingsUi.confirmation !== null) {
        settingsUi.confirmation = null;
        store.render();
    } else if (page.surface === 'welcome' && store.state.phase === 'signingIn') {
        // As the Cancel button does: the driver stops first, so it cannot send again meanwhile.
        hooks.cancelOnboarding();
        void sendOperation('cancelSignIn');
    } else if (page.surface === 'welcome' && page.native) {
        hooks.cancelOnboarding();
        void invoke('dismiss_onboarding');
    } else if (page.surface === 'main' && page.native) {
        void invoke('dismiss_popover');
    }
}

/**
 * The click table: the first attribute or action word that matches acts.
 * @param {HTMLElement} button
 * @param {Element} root
 */
export function activate(button, root) {
    const data = button.dataset;
    if (data.tab !== undefined) {
        selectTab(data.tab);
        store.render();
        if (data.tab === 'agents') requestAgentStatus();
        if (data.tab === 'account' && store.state.username) void sendOperation('devices');
        return;
    }
    if (data.agentTarget !== undefined && data.agentOperation !== undefined) {
        void agentCall(data.agentTarget, data.agentOperation);
        return;
    }
    if (data.language !== undefined) {
        if (data.language !== store.state.language) void sendOperation('settings', { language: data.language });
        return;
    }
    if (data.setting !== undefined) {
        void sendOperation('settings', { [data.setting]: button.getAttribute('aria-checked') !== 'true' });
        return;
    }
    if (data.ruleToggle !== undefined) return ruleAction('toggle', data.ruleToggle);
    if (data.ruleEdit !== undefined) return ruleAction('edit', data.ruleEdit);
    if (data.ruleRemove !== undefined) return ruleAction('remove', data.ruleRemove);
    if (data.confirm !== undefined) {
        settingsUi.confirmation = data.confirm;
        store.render();
        return;
    }
    const action = data.action;
    if (action === undefined) return;
    switch (action) {
        case 'setup':
            openSetupReview();
            return;
        case 'support-save-logs':
            void saveDiagnostics();
            return;
        case 'open-support':
            openSupport(data.contextual === 'true');
            return;
        case 'support-telegram':
            void openSupportChat();
            return;
        case 'support-copy-draft':
        case 'support-copy-handle':
            void copySupportText(action);
            return;
        case 'cancel-setup':
            closeSetupReview();
            store.render();
            return;
        case 'confirm-setup':
            confirmSetupReview();
            return;
        case 'onboarding-setup':
        case 'onboarding-later':
        case 'onboarding-controls':
        case 'onboarding-check-access':
        case 'onboarding-switch-account':
            hooks.onboardingAction(action);
            return;
        case 'cancelSignIn':
        case 'disconnect':
            hooks.cancelOnboarding();
            void sendOperation(action);
            return;
        case 'openBilling':
            if (page.surface === 'welcome') hooks.billingRecheck();
            void sendOperation(action);
            return;
        case 'toggle-filtering':
            toggleFiltering();
            return;
        case 'retry-rules':
            void saveRules(Array.isArray(store.state.rules) ? store.state.rules : []);
            return;
        case 'add-domain':
        case 'save-domain':
        case 'cancel-domain':
        case 'enable-presets':
            ruleEditorAction(action);
            return;
        case 'open-settings': {
            const tab = data.settingsTab;
            if (tab === 'routing' || tab === 'account') selectTab(tab);
            void invoke('open_surface', { label: 'settings' });
            if (page.surface === 'welcome' && store.state.phase === 'connected') void invoke('dismiss_onboarding');
            return;
        }
        case 'quit':
            void invoke('quit_app');
            return;
        case 'dismiss-error':
            store.state.error = null;
            store.render();
            return;
        case 'open-promo':
            store.promo = '';
            if (page.surface === 'settings') settingsUi.promoOpen = true;
            else popoverUi.promoOpen = true;
            store.render();
            focusPromo(root);
            return;
        case 'ask-switch-account':
        case 'ask-signout':
        case 'ask-uninstall':
            settingsUi.confirmation = { 'ask-switch-account': 'switchAccount', 'ask-signout': 'signOut', 'ask-uninstall': 'uninstall' }[action];
            store.render();
            return;
        case 'cancel-confirm':
            settingsUi.confirmation = null;
            store.render();
            return;
        case 'confirm': {
            const confirmation = settingsUi.confirmation;
            settingsUi.confirmation = null;
            if (confirmation === null) {
                store.render();
                return;
            }
            if (confirmation === 'switchAccount') {
                hooks.cancelOnboarding();
                store.promo = '';
                settingsUi.promoOpen = false;
            }
            if (confirmation === 'signOut' || confirmation === 'switchAccount' || confirmation === 'uninstall') {
                void sendOperation(confirmation);
            } else {
                void sendOperation('revoke', { deviceID: confirmation });
            }
            return;
        }
        case 'signIn':
        case 'redeemPromo':
            submitPromo();
            return;
        default:
            void sendOperation(action);
    }
}

/**
 * @param {HTMLElement} root
 * @param {Document} doc
 */
export function installInput(root, doc) {
    root.addEventListener('input', onInput);
    root.addEventListener('keydown', onRootKey);
    doc.addEventListener('keydown', onDocumentKey);
    root.addEventListener('click', (event) => {
        const origin = /** @type {Element} */ (event.target);
        const button = origin?.closest?.('button');
        if (!button || !root.contains(button) || button.disabled) return;
        activate(button, root);
    });
}
