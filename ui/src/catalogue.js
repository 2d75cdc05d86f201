// The error catalogue: every code a host answer or a rule check can carry, with its user message in
// both languages. Look-ups go through a Map so that property names of plain objects ("constructor",
// "__proto__") are never mistaken for entries.

import { deployment } from './deployment.js';

/**
 * @typedef {object} CatalogueEntry
 * @property {string} code
 * @property {number | null} statusCode
 * @property {string} message
 * @property {{ ru: string, en: string }} userMessage
 * @property {string} recovery
 * @property {boolean} retryable
 */

const site = deployment.websiteHost;

// key, canonical code when it differs, HTTP status, recovery, retryable, English, Russian
/** @type {ReadonlyArray<readonly [string, string | null, number | null, string, boolean, string, string]>} */
const rows = [
    ['promo_invalid', null, 403, 'edit_input', false, 'This promo code wasn’t found. Check it or ask the sender for another code.', 'Такой промокод не найден. Проверьте его или попросите отправителя прислать другой.'],
    ['promo_not_eligible', null, 409, 'contact_support', false, 'This code can’t be applied to your account. Contact support.', 'Этот код нельзя применить к вашему аккаунту. Напишите в поддержку.'],
    ['promo_already_redeemed', null, 409, 'refresh', false, 'A promo was already used on this account. Refresh access or contact support.', 'На этом аккаунте промокод уже использован. Обновите доступ или напишите в поддержку.'],
    ['updateUnavailable', null, null, 'retry', true, 'Couldn’t check for updates. Try again when you’re online.', 'Не удалось проверить обновления. Попробуйте снова, когда появится интернет.'],
    ['updateInvalid', null, null, 'retry', true, 'The update could not be verified. Your installed version is unchanged.', 'Не удалось проверить обновление. Установленная версия не изменилась.'],
    ['updateFailed', null, null, 'retry', true, 'The update didn’t finish. Please try again.', 'Обновление не завершено. Попробуйте ещё раз.'],
    ['updateRolledBack', null, null, 'retry', true, 'The update failed. Your previous version was restored.', 'Обновление не удалось. Прежняя версия восстановлена.'],
    ['updateNeedsSpace', null, null, 'retry', true, 'Free some disk space and try updating again.', 'Освободите место на диске и повторите обновление.'],
    ['conflictingNetwork', null, null, 'retry', true, 'Network settings conflict with Talvo. Another VPN or network filter may be involved.', 'Сетевые настройки конфликтуют с Талво. Причиной может быть другой VPN или сетевой фильтр.'],
    ['networkUnavailable', null, null, 'retry', true, 'No internet. Check Wi‑Fi or your cable.', 'Нет интернета. Проверьте Wi‑Fi или кабель.'],
    ['dnsUnavailable', null, null, 'retry', true, 'Talvo couldn’t verify DNS, which finds websites by name. The connection is not confirmed.', 'Талво не смог проверить DNS — службу поиска сайтов по имени. Подключение не подтверждено.'],
    ['routingFailed', null, null, 'retry', true, 'VPN couldn’t start on this device. Try again or contact support.', 'Не удалось запустить VPN на этом устройстве. Попробуйте снова или напишите в поддержку.'],
    ['authenticationUnavailable', null, null, 'retry', true, 'Couldn’t open browser sign-in. Please try again.', 'Не удалось открыть вход в браузере. Попробуйте ещё раз.'],
    ['authenticationTimedOut', null, null, 'retry', true, 'Sign-in timed out. Please try again and complete the browser sign-in.', 'Время на вход истекло. Попробуйте снова и завершите вход в браузере.'],
    ['signInRequired', null, null, 'sign_in', false, 'Please sign in again.', 'Войдите в аккаунт ещё раз.'],
    ['unauthorized', null, 401, 'sign_in', false, 'Please sign in again.', 'Войдите в аккаунт ещё раз.'],
    ['serviceUnavailable', null, null, 'retry', true, 'Couldn’t reach the service needed for this action. Try again; if it keeps failing, contact support.', 'Не удалось связаться со службой для этого действия. Попробуйте снова; если ошибка повторяется, напишите в поддержку.'],
    ['unavailable', null, 503, 'retry', true, 'The service is temporarily unavailable. Try again shortly.', 'Сервис временно недоступен. Попробуйте чуть позже.'],
    ['node_unavailable', null, 503, 'retry', true, 'The VPN gateway is unavailable. Try again shortly.', 'VPN-шлюз недоступен. Попробуйте чуть позже.'],
    ['keychainUnavailable', null, null, 'unlock', true, 'Unlock your device and try again. If this keeps happening, contact support.', 'Разблокируйте устройство и попробуйте снова. Если это повторяется, напишите в поддержку.'],
    ['invalidResponse', null, null, 'retry', true, 'Couldn’t read the service response. Try again or update the app if this keeps happening.', 'Не удалось прочитать ответ сервиса. Попробуйте снова или обновите приложение, если это повторяется.'],
    ['api_unreachable', null, null, 'retry', true, 'Couldn’t reach the VPN server. Check your connection and try again.', 'Не удалось связаться с VPN-сервером. Проверьте подключение и попробуйте снова.'],
    ['invalid_response', null, null, 'retry', true, 'Couldn’t read the service response. Try again or update the app if this keeps happening.', 'Не удалось прочитать ответ сервиса. Попробуйте снова или обновите приложение, если это повторяется.'],
    ['installationRequired', null, null, 'install', false, 'Move Талво VPN to Applications and reopen it to finish setup.', 'Переместите Талво VPN в «Программы» и откройте снова, чтобы завершить настройку.'],
    ['approvalRequired', null, null, 'system_settings', false, 'Allow Талво VPN in your computer’s system settings to finish setup.', 'Разрешите Талво VPN в системных настройках компьютера, чтобы завершить настройку.'],
    ['setupRequired', null, null, 'setup', false, 'Set up VPN on this computer to connect.', 'Настройте VPN на этом компьютере, чтобы подключиться.'],
    ['setupTimedOut', null, null, 'retry', true, 'VPN setup timed out. Try setup again.', 'Время настройки VPN истекло. Повторите настройку.'],
    ['operationTimedOut', null, null, 'retry', true, 'This operation timed out. Please try again.', 'Время операции истекло. Попробуйте ещё раз.'],
    ['setupFailed', null, null, 'retry', true, 'The background service didn’t start. Try again, or restart the computer.', 'Фоновая служба не запустилась. Попробуйте ещё раз или перезагрузите компьютер.'],
    ['setupSignatureInvalid', null, null, 'install', false, `This copy of Talvo VPN can’t install its background service. Install the signed app from ${site}.`, `Эта копия Талво VPN не может установить фоновую службу. Установите подписанное приложение с ${site}.`],
    ['invite_required', null, 403, 'activate_access', false, 'Activate access with a promo code or subscription.', 'Активируйте доступ промокодом или подпиской.'],
    ['invite_invalid', null, null, 'retry', true, 'This invitation has expired or has already been used.', 'Приглашение истекло или уже использовано.'],
    ['admissions_paused', null, null, 'retry', true, 'New registrations are paused.', 'Регистрация новых пользователей приостановлена.'],
    ['suspended', null, 403, 'contact_support', true, 'Access to this account is suspended. Contact support to restore it.', 'Доступ к этому аккаунту приостановлен. Напишите в поддержку, чтобы восстановить его.'],
    ['expired', null, 403, 'activate_access', true, 'Your VPN access has expired. Redeem another promo code or renew your subscription.', 'Срок доступа к VPN закончился. Активируйте другой промокод или продлите подписку.'],
    ['device_limit', null, 409, 'manage_devices', true, 'All device slots are in use. Remove an unused device from your account or contact support.', 'Все места для устройств заняты. Удалите ненужное устройство из аккаунта или напишите в поддержку.'],
    ['device_revoked', null, 403, 'sign_in', false, 'This device was removed. Sign out and sign in again to enroll it.', 'Устройство удалено. Выйдите и войдите снова, чтобы зарегистрировать его.'],
    ['conflict', null, 409, 'refresh', true, 'The data changed while you were working. Refresh it and try again.', 'Данные изменились, пока вы работали. Обновите их и попробуйте снова.'],
    ['capacity', null, 503, 'retry', true, 'The gateway is full. Please try again later.', 'Шлюз переполнен. Попробуйте позже.'],
    ['not_found', null, 404, 'refresh', true, 'This item is no longer available. Refresh the page or account.', 'Это больше недоступно. Обновите страницу или аккаунт.'],
    ['forbidden', null, 403, 'contact_support', false, 'You don’t have permission for this action.', 'У вас нет прав на это действие.'],
    ['rate_limited', null, 429, 'retry', true, 'Too many attempts. Try again in a minute.', 'Слишком много попыток. Подождите минуту.'],
    ['busy', null, null, 'wait', true, 'Talvo is still finishing the previous action. Please wait a moment.', 'Талво ещё завершает предыдущее действие. Немного подождите.'],
    ['invalid_request', null, 400, 'edit_input', false, 'Check the entered values and try again.', 'Проверьте введённые данные и попробуйте снова.'],
    ['duplicate_domain', null, null, 'edit_input', false, 'This domain is already in the list. Edit its existing row.', 'Домен уже есть в списке. Измените существующую строку.'],
    ['too_many_domains', null, null, 'edit_input', false, 'The list can contain up to 128 domains.', 'В списке может быть до 128 доменов.'],
    ['invalid_domain', null, null, 'edit_input', false, 'Enter a domain such as *.ru or example.com.', 'Введите домен, например *.ru или example.com.'],
    ['cancelled', null, null, 'none', false, 'Cancelled.', 'Отменено.'],
    ['storageUnavailable', null, null, 'retry', true, 'Couldn’t save settings on this device.', 'Не удалось сохранить настройки на этом устройстве.'],
    ['updateRequired', null, null, 'update', false, 'Update Талво VPN to connect.', 'Обновите Талво VPN, чтобы подключиться.'],
    ['promo_format', 'invalid_request', 400, 'edit_input', false, 'Enter 6–64 Latin letters, numbers, hyphens or underscores.', 'Введите от 6 до 64 латинских букв, цифр, дефисов или знаков подчёркивания.'],
    ['promo_expired', 'promo_invalid', 403, 'another_code', false, 'This promo code has expired. Ask the sender for a new code.', 'Срок действия промокода истёк. Попросите отправителя прислать новый.'],
    ['promo_disabled', 'promo_invalid', 403, 'another_code', false, 'This promo code has been disabled. Ask the sender for another code.', 'Этот промокод отключён. Попросите отправителя прислать другой.'],
    ['promo_exhausted', 'promo_invalid', 403, 'another_code', false, 'This promo code has reached its usage limit. Ask the sender for another code.', 'Лимит использований промокода исчерпан. Попросите отправителя прислать другой.'],
    ['promo_unlimited_access', 'promo_not_eligible', 409, 'none', false, 'Your access has no expiry date, so this code won’t add time. It hasn’t been used.', 'Ваш доступ бессрочный, поэтому код не добавит времени. Он не был использован.'],
    ['promo_exists', null, 409, 'edit_input', false, 'This promo code already exists. Choose a different code.', 'Такой промокод уже существует. Выберите другой код.'],
    ['billing_subscription_exists', null, 409, 'manage_subscription', false, 'You already have a subscription. Open Manage subscription to view it.', 'У вас уже есть подписка. Откройте «Управление подпиской», чтобы посмотреть её.'],
    ['billing_pending', null, 409, 'refresh', false, 'A payment request is still being processed. Check the subscription status shortly; don’t pay again yet.', 'Платёж ещё обрабатывается. Проверьте состояние подписки чуть позже и пока не платите повторно.'],
    ['billing_busy', null, 409, 'wait', true, 'Another payment request is in progress. Wait a moment and try again.', 'Выполняется другой платёж. Подождите немного и попробуйте снова.'],
    ['billing_unavailable', null, 503, 'contact_support', false, 'Payments are temporarily unavailable. Try later or contact support.', 'Оплата временно недоступна. Попробуйте позже или напишите в поддержку.'],
    ['billing_configuration', null, 503, 'contact_support', false, 'Payments are temporarily unavailable. Try later or contact support.', 'Оплата временно недоступна. Попробуйте позже или напишите в поддержку.'],
    ['billing_checkout_recovery', null, 503, 'contact_support', false, 'We couldn’t confirm the payment status. Don’t pay again yet; refresh later or contact support.', 'Не удалось подтвердить статус платежа. Пока не платите повторно; обновите позже или напишите в поддержку.'],
    ['billing_reconciliation', null, 503, 'contact_support', false, 'We couldn’t confirm the payment status. Don’t pay again yet; refresh later or contact support.', 'Не удалось подтвердить статус платежа. Пока не платите повторно; обновите позже или напишите в поддержку.'],
    ['invalid_signature', null, 400, 'contact_support', false, 'The payment update couldn’t be verified. Contact support if access hasn’t appeared.', 'Не удалось проверить данные платежа. Напишите в поддержку, если доступ не появился.'],
    ['billing_mode', null, 400, 'contact_support', false, 'The payment update couldn’t be accepted. Contact support if access hasn’t appeared.', 'Не удалось принять данные платежа. Напишите в поддержку, если доступ не появился.'],
    ['paused', null, 403, 'wait', true, 'New connections are temporarily paused. Try later or contact support.', 'Новые подключения временно приостановлены. Попробуйте позже или напишите в поддержку.'],
    ['permissionDenied', null, null, 'system_settings', false, 'Permission wasn’t granted. Allow Talvo VPN in system settings, then try again.', 'Разрешение не получено. Разрешите Талво VPN в системных настройках и попробуйте снова.'],
    ['physicalDeviceRequired', null, null, 'none', false, 'Connect on a real iPhone. The simulator can only preview the app.', 'Подключайтесь на настоящем iPhone. В симуляторе можно только посмотреть приложение.'],
    ['duplicateProfile', null, null, 'system_settings', false, 'More than one Talvo VPN profile was found. Remove the duplicate in iOS VPN settings.', 'Найдено несколько профилей Талво VPN. Удалите лишний в настройках VPN на iOS.'],
    ['tunnelStartFailed', null, null, 'retry', true, 'VPN couldn’t connect. Try again; if it keeps failing, contact support.', 'VPN не подключился. Попробуйте снова; если ошибка повторяется, напишите в поддержку.'],
    ['tunnelTimedOut', null, null, 'refresh', true, 'VPN didn’t finish the operation in time. Check its status and try again.', 'VPN не успел завершить операцию. Проверьте его состояние и попробуйте снова.'],
    ['sessionCleanupFailed', null, null, 'sign_out', true, 'Couldn’t finish signing out. Try signing out again.', 'Не удалось завершить выход. Попробуйте выйти ещё раз.'],
    ['tunnelStopping', null, null, 'disconnect', true, 'VPN is still stopping. Try disconnecting again.', 'VPN ещё отключается. Попробуйте отключить снова.'],
    ['vaultUnavailable', null, null, 'unlock', false, 'Unlock your iPhone and try again. If this keeps happening, contact support.', 'Разблокируйте iPhone и попробуйте снова. Если это повторяется, напишите в поддержку.'],
    ['login_failed', null, null, 'sign_in', true, 'Sign-in couldn’t be completed. Start sign-in again.', 'Не удалось завершить вход. Попробуйте войти снова.'],
    ['sessionRefreshed', null, null, 'retry', true, 'Your session was refreshed. Please try that action again.', 'Сеанс обновлён. Повторите это действие.'],
    ['unknown_error', null, null, 'retry', true, 'Couldn’t complete the action. Try again; if it keeps failing, contact support.', 'Не удалось завершить действие. Попробуйте снова; если ошибка повторяется, напишите в поддержку.'],
];

/**
 * The short English label of a key: its words, split at "_" and before capitals, in lower case with
 * the first letter capitalised ("dnsUnavailable" → "Dns unavailable").
 * @param {string} key
 */
export function labelOf(key) {
    const words = key.replace(/([A-Z])/g, ' $1').replace(/_/g, ' ').trim().toLowerCase();
    return words.charAt(0).toUpperCase() + words.slice(1);
}

/** @type {ReadonlyMap<string, Readonly<CatalogueEntry>>} */
export const catalogue = new Map(
    rows.map(([key, code, statusCode, recovery, retryable, en, ru]) => [
        key,
        Object.freeze({
            code: code ?? key,
            statusCode,
            message: labelOf(key),
            userMessage: Object.freeze({ ru, en }),
            recovery,
            retryable,
        }),
    ]),
);

/** Code words shown with another entry's message. */
/** @type {ReadonlyMap<string, string>} */
export const aliases = new Map([
    ['failed', 'login_failed'],
    ['invalid', 'invalid_request'],
    ['sessionExpired', 'signInRequired'],
    ['noAccess', 'forbidden'],
    ['notFound', 'not_found'],
    ['rateLimit', 'rate_limited'],
    ['invalidCallback', 'login_failed'],
    ['randomUnavailable', 'login_failed'],
]);

/**
 * The message of an error code. The language is tested by prefix ("ru-RU" is Russian), unlike the
 * text tables, which want the exact word. Never throws: anything unknown is "unknown_error".
 * @param {unknown} code
 * @param {unknown} language
 * @returns {string}
 */
export function errorText(code, language) {
    const key = typeof code === 'string' ? code : '';
    const entry =
        catalogue.get(key) ?? catalogue.get(aliases.get(key) ?? '') ?? catalogue.get('unknown_error');
    const russian = typeof language === 'string' && language.startsWith('ru');
    return /** @type {CatalogueEntry} */ (entry).userMessage[russian ? 'ru' : 'en'];
}
