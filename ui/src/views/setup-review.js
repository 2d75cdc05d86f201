// The page shown before "setup" is sent: what the Windows prompt will ask, and that the app never
// sees the administrator password.

import { store } from '../store.js';
import { escapeHtml, appIcon } from '../helpers.js';

const NAME = 'Талво VPN';

/** English and Russian side by side, picked by the page language. */
const TEXT = /** @type {const} */ ({
    restartTitle: ['Allow service restart', 'Разрешение на перезапуск службы'],
    setupTitle: ['Allow VPN setup', 'Разрешение на настройку VPN'],
    restartLead: [' will restart the background service that connects the VPN and manages routes and DNS.',
        ' перезапустит фоновую службу, которая подключает VPN и управляет маршрутами и DNS.'],
    updateLead: [' will update a background service to connect the VPN and manage routes and DNS.',
        ' обновит фоновую службу для подключения VPN и настройки маршрутов и DNS.'],
    installLead: [' will install a background service to connect the VPN and manage routes and DNS.',
        ' установит фоновую службу для подключения VPN и настройки маршрутов и DNS.'],
    promptTitle: ['Next: Windows permission', 'Далее — запрос Windows'],
    prompt: ['User Account Control (UAC) will ask to allow vpn-service.exe. Choose Yes, or enter administrator credentials if Windows asks for them.',
        'Контроль учётных записей (UAC) запросит разрешение для vpn-service.exe. Нажмите «Да» или введите данные администратора, если Windows их запросит.'],
    password: [' never receives or stores your administrator password. Enter it only in the system prompt.',
        ' не получает и не хранит пароль администратора. Вводите его только в системном окне.'],
    restartOutcome: ['Restarting briefly disconnects the VPN on this computer. If you cancel, you can try again.',
        'Перезапуск ненадолго отключит VPN на этом компьютере. После отмены можно повторить попытку.'],
    updateOutcome: ['Updating the service may briefly interrupt your VPN connection. If you cancel, you can try again.',
        'Обновление службы может ненадолго прервать VPN-подключение. После отмены можно повторить попытку.'],
    installOutcome: ['Permission is needed to install the service. Everyday VPN connections do not need an administrator password. If you cancel, you can try again.',
        'Разрешение нужно для установки службы. Обычные подключения VPN не требуют пароля администратора. После отмены можно повторить попытку.'],
    back: ['Back', 'Назад'],
    continue: ['Continue', 'Продолжить'],
});

export function setupReviewPage() {
    const s = store.state;
    const say = (/** @type {keyof typeof TEXT} */ key) => escapeHtml(TEXT[key][s.language === 'ru' ? 1 : 0]);
    const restart = s.setupState === 'unreachable';
    const update = s.updateRequired === true || s.phase === 'update';
    const name = `<strong>${escapeHtml(NAME)}</strong>`;
    const kind = restart ? 'restart' : update ? 'update' : 'install';
    // Never disabled: the review itself lapses when the page turns busy.
    return `<section class="setup-review" role="dialog" aria-labelledby="setup-title">` +
        `<div class="drag" data-drag-region></div>` +
        `<div class="brand">${appIcon('brand-icon')}<span>${escapeHtml(NAME)}</span></div>` +
        `<h1 id="setup-title" tabindex="-1">${say(restart ? 'restartTitle' : 'setupTitle')}</h1>` +
        `<p class="lead">${name}${say(`${kind}Lead`)}</p>` +
        `<div class="prompt-box"><h2>${say('promptTitle')}</h2><p>${say('prompt')}</p></div>` +
        `<p>${name}${say('password')}</p>` +
        `<p class="muted">${say(`${kind}Outcome`)}</p>` +
        `<div class="actions"><button type="button" class="btn secondary" data-action="cancel-setup"><span>${say('back')}</span></button>` +
        `<button type="button" class="btn pro" data-action="confirm-setup"><span>${say('continue')}</span></button></div>` +
        `</section>`;
}
