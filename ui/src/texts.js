// Every sentence of the page, in English and Russian. Rows keep both languages side by side so the
// two versions of a table cannot drift apart in keys or order.

/** @typedef {Record<string, string>} TextTable */

/**
 * @param {ReadonlyArray<readonly [string, string, string]>} rows
 * @returns {{ en: TextTable, ru: TextTable }}
 */
function tables(rows) {
    /** @type {TextTable} */
    const en = {};
    /** @type {TextTable} */
    const ru = {};
    for (const [key, english, russian] of rows) {
        en[key] = english;
        ru[key] = russian;
    }
    return { en: Object.freeze(en), ru: Object.freeze(ru) };
}

/** @type {ReadonlyArray<readonly [string, string, string]>} */
const mainRows = [
    ['appName', 'Talvo VPN', 'Талво VPN'],
    ['routingSettings', 'Routing settings', 'Настройки маршрутов'],
    ['stepSignedIn', 'Signed in', 'Вход выполнен'],
    ['stepAccessActive', 'Access active', 'Доступ активен'],
    ['settings', 'Settings', 'Настройки'],
    ['quit', 'Quit', 'Выход'],
    ['dismiss', 'Dismiss', 'Закрыть'],
    ['loading', 'Opening Talvo…', 'Открываем Талво…'],
    ['connected', 'Talvo is on', 'Талво на связи'],
    ['connecting', 'Talvo is waking up…', 'Талво просыпается…'],
    ['disconnecting', 'Disconnecting…', 'Отключение…'],
    ['disconnected', 'Talvo is resting', 'Талво отдыхает'],
    ['normalNetwork', 'Using your normal network', 'Сейчас работает обычная сеть'],
    ['connect', 'Wake Talvo up', 'Разбудить Талво'],
    ['disconnect', 'Disconnect', 'Отключить'],
    ['cancel', 'Cancel', 'Отмена'],
    ['download', 'Download', 'Загрузка'],
    ['upload', 'Upload', 'Отдача'],
    ['total', 'Total', 'Всего'],
    ['trafficScope', 'All traffic this session', 'Весь трафик за сеанс'],
    ['vpnTrafficScope', 'VPN traffic this session', 'Трафик через VPN за сеанс'],
    ['routing', 'Routing', 'Маршруты'],
    ['everythingElse', 'Everything else', 'Всё остальное'],
    ['throughVpn', 'Through VPN', 'Через VPN'],
    ['direct', 'Direct', 'Напрямую'],
    ['location', 'Helsinki, Finland', 'Хельсинки, Финляндия'],
    ['accessUntil', 'Access until {date}', 'Доступ до {date}'],
    ['accessActive', 'Access active', 'Доступ активен'],
    ['noEndDate', 'No end date', 'Без даты окончания'],
    ['addPromo', 'Add a promo code', 'Ввести промокод'],
    ['signedOut', 'Welcome to Talvo', 'Знакомьтесь, Талво'],
    ['signedOutHint', 'Sign in to get started', 'Войдите, чтобы начать'],
    ['signIn', 'Sign in', 'Войти'],
    ['signingIn', 'Signing in…', 'Вход…'],
    ['signingInHint', 'Finish in your browser', 'Завершите вход в браузере'],
    ['accessNeeded', 'Access needed', 'Нужен доступ'],
    ['accessNeededHint', 'Add a promo code to connect', 'Введите промокод, чтобы подключиться'],
    ['accessEnded', 'Access ended', 'Доступ закончился'],
    ['endedOn', 'On {date}', '{date}'],
    ['accessPaused', 'Access paused', 'Доступ приостановлен'],
    ['accessPausedHint', 'New connections are paused for now. Try again later.', 'Новые подключения пока приостановлены. Попробуйте позже.'],
    ['registrationsPaused', 'Registrations paused', 'Регистрация приостановлена'],
    ['registrationsPausedHint', 'New accounts can’t get access right now. Try again later.', 'Сейчас новые аккаунты не получают доступ. Попробуйте позже.'],
    ['promoCode', 'Promo code', 'Промокод'],
    ['promoOptional', 'Promo code (optional)', 'Промокод (необязательно)'],
    ['activate', 'Activate', 'Активировать'],
    ['checkAgain', 'Check again', 'Проверить снова'],
    ['promoHintEnded', 'Enter a new promo code to continue.', 'Введите новый промокод, чтобы продолжить.'],
    ['promoHintNew', 'Have a promo code? Enter it here.', 'Есть промокод? Введите его здесь.'],
    ['suspendedHint', 'Contact support to restore access.', 'Напишите в поддержку, чтобы восстановить доступ.'],
    ['setupNeeded', 'One last step', 'Последний шаг'],
    ['setupNeededHint', 'Allow Talvo to set up your network', 'Разрешите Талво настроить сеть'],
    ['setupButton', 'Set up and connect', 'Настроить и подключить'],
    ['setupPermission', 'Review setup before the macOS prompt.', 'Проверьте настройку перед запросом macOS.'],
    ['approval', 'Allow this app in Login Items & Extensions, then return and retry setup.', 'Разрешите приложение в разделе «Объекты входа и расширения», затем вернитесь и повторите настройку.'],
    ['reboot', 'Restart your Mac to finish installing Талво VPN.', 'Перезагрузите Mac, чтобы завершить установку Талво VPN.'],
    ['serviceUpdate', 'Update needed', 'Нужно обновление'],
    ['serviceUpdateHint', 'Update the background service to keep connecting.', 'Обновите фоновую службу, чтобы подключаться дальше.'],
    ['updateButton', 'Update', 'Обновить'],
    ['serviceUnreachable', 'Service isn’t responding', 'Служба не отвечает'],
    ['serviceUnreachableHint', 'The background service is running but not answering this session', 'Фоновая служба запущена, но не отвечает этому сеансу'],
    ['restartService', 'Restart the service', 'Перезапустить службу'],
    ['restartServiceHint', 'Windows asks for administrator approval. If this keeps happening, restart the computer or reinstall Талво VPN.', 'Windows запросит разрешение администратора. Если это повторяется, перезагрузите компьютер или переустановите Талво VPN.'],
    ['updateHint', 'Your Талво VPN connection briefly stops and reconnects. macOS asks for administrator approval.', 'Талво VPN ненадолго отключится и подключится снова. macOS запросит разрешение администратора.'],
    ['updating', 'Updating…', 'Обновление…'],
    ['updateDownloading', 'Downloading…', 'Загрузка…'],
    ['updateVerifying', 'Verifying…', 'Проверка…'],
    ['updateInstalling', 'Installing…', 'Установка…'],
    ['updateFlow', 'Talvo downloads, verifies and installs the update, then reconnects.', 'Талво скачает, проверит и установит обновление, затем подключится снова.'],
    ['updateRequired', 'Update required', 'Требуется обновление'],
    ['updateRequiredHint', 'This version of Talvo can no longer connect. Update to continue.', 'Эта версия Талво больше не подключается. Обновите её, чтобы продолжить.'],
    ['updateNow', 'Update now', 'Обновить сейчас'],
    ['updateAvailable', 'Талво VPN {version} is available', 'Доступна версия Талво VPN {version}'],
    ['general', 'General', 'Общие'],
    ['account', 'Account', 'Аккаунт'],
    ['updates', 'Updates', 'Обновления'],
    ['startup', 'Startup', 'Запуск'],
    ['launch', 'Open Талво VPN at login', 'Открывать Талво VPN при входе'],
    ['reconnect', 'Reconnect automatically', 'Переподключаться автоматически'],
    ['reconnectHint', 'After sleep, Wi-Fi changes and restarts.', 'После сна, смены Wi-Fi и перезапуска.'],
    ['loginApproval', 'Allow Талво VPN under Login Items in System Settings.', 'Разрешите Талво VPN в разделе «Объекты входа» системных настроек.'],
    ['systemSettings', 'Open System Settings…', 'Открыть системные настройки…'],
    ['language', 'Language', 'Язык'],
    ['menuBar', 'Menu bar:', 'Строка меню:'],
    ['trafficSpeed', 'Show download and upload speed next to the icon', 'Показывать скорость загрузки и отдачи рядом со значком'],
    ['traffic', 'Traffic', 'Трафик'],
    ['routingNote', 'Smart routing sends AI tools through the VPN and Belarusian and Russian sites directly.', 'Умная маршрутизация ведёт AI-сервисы через VPN, а белорусские и российские сайты — напрямую.'],
    ['server', 'Server', 'Сервер'],
    ['filtering', 'Smart routing', 'Умная маршрутизация'],
    ['domainFiltering', 'Route sites by domain', 'Маршрутизация по доменам'],
    ['allTraffic', 'All traffic', 'Весь трафик'],
    ['filteringOnHint', 'The domains below go directly; everything else goes through the VPN.', 'Домены ниже идут напрямую, всё остальное — через VPN.'],
    ['filteringOffHint', 'All traffic goes through the VPN.', 'Весь трафик идёт через VPN.'],
    ['filteringOff', 'Smart routing is off', 'Умная маршрутизация выключена'],
    ['filteringRulesSaved', 'Your exceptions are kept and apply again when smart routing is on.', 'Исключения сохранены и снова заработают, когда вы включите умную маршрутизацию.'],
    ['domainExceptions', 'Direct domains', 'Домены напрямую'],
    ['addDomain', 'Add domain', 'Добавить домен'],
    ['editDomain', 'Edit domain', 'Изменить домен'],
    ['edit', 'Edit', 'Изменить'],
    ['save', 'Save', 'Сохранить'],
    ['retry', 'Retry', 'Повторить'],
    ['enabledDomains', 'Enabled exceptions: {count}', 'Включено исключений: {count}'],
    ['noExceptions', 'No exceptions yet', 'Исключений пока нет'],
    ['coveredBy', 'Also covered by {domain}', 'Также входит в {domain}'],
    ['domainExample', 'example.com or *.example.com', 'example.com или *.example.com'],
    ['normalizedDomain', 'Saved as {domain}', 'Сохранится как {domain}'],
    ['domainHelp', 'An exact domain matches only that name. *.example.com also includes its apex and subdomains. Up to 128 entries.', 'Точный домен совпадает только с этим именем. *.example.com включает основной домен и поддомены. До 128 записей.'],
    ['overlapHelp', 'A wildcard rule above already covers this domain.', 'Этот домен уже входит в правило со звёздочкой выше.'],
    ['rulesSaved', 'Exceptions saved', 'Исключения сохранены'],
    ['rulesNextConnection', 'Changes apply from the next connection.', 'Изменения заработают со следующего подключения.'],
    ['rulesPending', 'Exceptions awaiting apply', 'Исключения ожидают применения'],
    ['pendingRulesHint', 'Saved on this device, but not yet applied to the running VPN. Retry or reconnect later. The current tunnel keeps running.', 'Сохранено на устройстве, но пока не применено к работающему VPN. Повторите или подключитесь позже. Текущий туннель продолжает работать.'],
    ['rulesMigrated', 'Your previous exception was kept as an editable row. New presets start disabled; enable the ones you want.', 'Прежнее исключение сохранено как редактируемая строка. Новые готовые правила выключены — включите нужные.'],
    ['rulesInvalid', 'Saved routing settings could not be read. No exceptions were activated; the original data is retained locally for recovery.', 'Не удалось прочитать настройки маршрутов. Исключения не включены; исходные данные сохранены на устройстве для восстановления.'],
    ['enablePresets', 'Turn on presets', 'Включить готовые правила'],
    ['signedInAs', 'Signed in as', 'Вы вошли как'],
    ['authAccount', 'Sign-in account', 'Учётная запись'],
    ['signOutEllipsis', 'Sign out…', 'Выйти…'],
    ['notSignedIn', 'Not signed in', 'Вход не выполнен'],
    ['access', 'Access', 'Доступ'],
    ['until', 'until {date}', 'до {date}'],
    ['noAccess', 'No access', 'Нет доступа'],
    ['enterPromo', 'Enter a promo code', 'Ввести промокод'],
    ['devices', 'Devices', 'Устройства'],
    ['thisDeviceTag', 'This Mac', 'Этот Mac'],
    ['connectedNow', 'connected now', 'сейчас в сети'],
    ['lastSeen', 'last seen {when}', 'в сети {when}'],
    ['notSeen', 'not connected yet', 'ещё не подключалось'],
    ['remove', 'Remove', 'Удалить'],
    ['removing', 'Removing…', 'Удаление…'],
    ['waitingGateway', 'Waiting for the gateway…', 'Ждём подтверждения шлюза…'],
    ['noDevices', 'No devices yet', 'Устройств пока нет'],
    ['devicesHint', '{used} of {limit} devices.', '{used} из {limit} устройств.'],
    ['devicesFullHint', 'All device slots are in use. Remove a device to add another.', 'Все места заняты. Удалите устройство, чтобы добавить новое.'],
    ['thisDevice', 'This Mac:', 'Этот Mac:'],
    ['uninstallEllipsis', 'Uninstall…', 'Удалить…'],
    ['uninstallHint', 'Removes the helper, login item and local data. Your account stays.', 'Удаляет помощника, объект входа и локальные данные. Аккаунт сохранится.'],
    ['version', 'Version', 'Версия'],
    ['updateStatus', 'Status', 'Состояние'],
    ['upToDate', 'Up to date', 'Установлена последняя версия'],
    ['notChecked', 'Not checked yet', 'Ещё не проверялось'],
    ['checkUpdates', 'Check for updates', 'Проверить обновления'],
    ['lastChecked', 'Checked {when}', 'Проверено {when}'],
    ['changeAccount', 'Change account', 'Сменить аккаунт'],
    ['confirmSwitchAccount', 'Disconnect and sign in with another account?', 'Отключить VPN и войти в другой аккаунт?'],
    ['confirmSignOut', 'Disconnect and sign out of this Mac?', 'Отключить VPN и выйти из аккаунта на этом Mac?'],
    ['signOut', 'Sign out', 'Выйти'],
    ['confirmUninstall', 'Disconnect and uninstall Талво VPN? This removes its background components, login item and local account data, then moves the app to Trash. Your account stays. macOS may ask for administrator approval.', 'Отключить и удалить Талво VPN? Это удалит фоновые компоненты, объект входа и локальные данные аккаунта, затем переместит приложение в Корзину. Аккаунт сохранится. macOS может запросить разрешение администратора.'],
    ['uninstall', 'Uninstall', 'Удалить'],
    ['confirmRemove', 'Remove this device from your account?', 'Удалить это устройство из аккаунта?'],
    ['removeDevice', 'Remove device', 'Удалить устройство'],
    ['welcomeTitle', 'Turn Talvo on.\nIt handles the rest.', 'Включили Талво.\nДальше он сам.'],
    ['welcomeLead', 'AI tools through VPN, Belarusian and Russian sites directly.', 'AI-сервисы — через VPN, белорусские и российские сайты — напрямую.'],
    ['welcomeLead2', 'You can change what goes directly at any time in settings.', 'Что идёт напрямую, можно изменить в настройках в любой момент.'],
    ['stepSignIn', 'Sign in', 'Вход'],
    ['stepSignInHint', 'In your browser', 'В браузере'],
    ['stepAccess', 'Access', 'Доступ'],
    ['stepAccessHint', 'A subscription or a promo code', 'Подписка или промокод'],
    ['stepSetup', 'Setup', 'Настройка'],
    ['stepSetupHint', 'macOS will ask once', 'macOS спросит один раз'],
    ['stepSetupNow', 'When macOS asks, click Allow', 'Когда macOS спросит, нажмите «Разрешить»'],
    ['havePromo', 'I have a promo code', 'У меня есть промокод'],
    ['continueInBrowser', 'Continue in browser', 'Продолжить в браузере'],
    ['today', 'today, {time}', 'сегодня в {time}'],
    ['yesterday', 'yesterday', 'вчера'],
    ['session', 'Session', 'Сеанс'],
    ['smartShort', 'Smart', 'Умная'],
    ['vpnLane', 'Everything else', 'Всё остальное'],
    ['viaVpn', 'VPN', 'VPN'],
    ['directTag', 'direct', 'напрямую'],
    ['andMore', 'and {count} more', 'и ещё {count}'],
    ['renew', 'Renew', 'Продлить'],
    ['subscription', 'Subscription', 'Подписка'],
    ['plans', 'Plans', 'Тарифы'],
    ['signInBrowser', 'Sign in with your browser', 'Войти через браузер'],
    ['renewAccess', 'Renew access', 'Продлить доступ'],
    ['renewLead', 'Choose a plan in your browser. Talvo picks it up when you’re back.', 'Выберите тариф в браузере. Талво подхватит его, когда вы вернётесь.'],
    ['paymentInBrowser', 'Payment opens in your browser.', 'Оплата откроется в браузере.'],
    ['havePromoQuestion', 'Have a promo code?', 'Есть промокод?'],
    ['renewedCheck', 'Already renewed? Check again', 'Уже продлили? Проверить снова'],
];

/** @type {ReadonlyArray<readonly [string, string, string]>} */
const windowsRows = [
    ['setupPermission', 'Review setup before the Windows prompt.', 'Проверьте настройку перед запросом Windows.'],
    ['approval', 'Approve the Windows administrator prompt to continue.', 'Подтвердите установку в окне Windows.'],
    ['reboot', 'Restart Windows to finish installing Талво VPN.', 'Перезагрузите Windows, чтобы завершить установку Талво VPN.'],
    ['updateHint', 'Your Талво VPN connection briefly stops and reconnects. Windows asks for administrator approval.', 'Талво VPN ненадолго отключится и подключится снова. Windows запросит разрешение администратора.'],
    ['launch', 'Open Талво VPN when you sign in to Windows', 'Запускать при входе в Windows'],
    ['reconnectHint', 'After sleep and network changes.', 'После сна и смены сети.'],
    ['systemSettings', 'Open Startup Apps…', 'Открыть автозагрузку…'],
    ['loginApproval', 'Allow Талво VPN under Startup Apps in Windows Settings.', 'Разрешите Талво VPN в разделе «Автозагрузка» параметров Windows.'],
    ['menuBar', 'Tray icon:', 'Значок:'],
    ['trafficSpeed', 'Show download and upload speed in the icon tooltip', 'Показывать скорость загрузки и отдачи в подсказке значка'],
    ['stepSetupHint', 'Windows will ask for permission', 'Windows запросит разрешение'],
    ['stepSetupNow', 'Review and approve the Windows prompt', 'Проверьте и подтвердите запрос Windows'],
    ['thisDeviceTag', 'This PC', 'Этот ПК'],
    ['thisDevice', 'This PC:', 'Этот ПК:'],
    ['confirmSignOut', 'Disconnect and sign out of this PC?', 'Отключить VPN и выйти из аккаунта на этом ПК?'],
    ['uninstallHint', 'Removes the background service, startup entry and local data. Your account stays.', 'Удаляет фоновую службу, автозапуск и локальные данные. Аккаунт сохранится.'],
    ['confirmUninstall', 'Disconnect and uninstall Талво VPN, its background service, startup entry and local data? Windows asks for administrator approval. Your account stays.', 'Отключить и удалить Талво VPN, фоновую службу, автозапуск и локальные данные? Windows запросит разрешение администратора. Аккаунт сохранится.'],
];

/** @type {ReadonlyArray<readonly [string, string, string]>} */
const onboardingRows = [
    ['start', 'Turn on Talvo', 'Включите Талво'],
    ['startLead', 'Sign in. Talvo will connect when your access and setup are ready.', 'Войдите. Талво подключится, когда доступ и настройка будут готовы.'],
    ['signIn', 'Sign in and connect', 'Войти и подключить'],
    ['browser', 'Continue in your browser', 'Продолжите в браузере'],
    ['browserLead', 'We opened the sign-in page in your browser. Come back here when you’re done.', 'Мы открыли страницу входа в браузере. Возвращайтесь сюда, когда закончите.'],
    ['browserWaiting', 'Waiting for your browser…', 'Ждём ответа из браузера…'],
    ['reopenBrowser', 'Open the browser again', 'Открыть браузер снова'],
    ['access', 'Activate access', 'Активируйте доступ'],
    ['accessLead', 'Get a subscription or enter a promo code. Talvo handles the rest.', 'Оформите подписку или введите промокод — дальше Талво всё сделает сам.'],
    ['switchAccount', 'Use another account', 'Войти в другой аккаунт'],
    ['checkAccess', 'Check access', 'Проверить доступ'],
    ['permission', 'Allow network setup', 'Разрешите настройку сети'],
    ['repairLead', 'Talvo needs to repair its background service. It takes a moment.', 'Талво нужно восстановить фоновую службу. Это займёт немного времени.'],
    ['updateLead', 'Talvo needs to update its background service before it connects.', 'Перед подключением Талво нужно обновить фоновую службу.'],
    ['windowsPermission', 'Choose “{yes}” in the Windows prompt to set up your VPN.', 'Нажмите «{yes}» в запросе Windows, чтобы настроить VPN.'],
    ['macPermission', 'Allow the system extension when macOS asks, so Talvo can set up your VPN.', 'Разрешите системное расширение, когда macOS спросит, чтобы Талво настроил VPN.'],
    ['cancelled', 'Setup was cancelled. You can try again.', 'Настройка отменена. Её можно повторить.'],
    ['continue', 'Continue', 'Продолжить'],
    ['later', 'Not now', 'Не сейчас'],
    ['background', 'Allow Talvo in the background', 'Разрешите Талво работать в фоне'],
    ['backgroundLead', 'Talvo keeps your VPN running while its window is closed.', 'Талво поддерживает VPN, даже когда окно закрыто.'],
    ['openSettingsStep', 'Open System Settings', 'Откройте системные настройки'],
    ['settings', 'Open Settings…', 'Открыть настройки…'],
    ['settingsPage', 'General → Login Items & Extensions', 'Основные → Объекты входа и расширения'],
    ['backgroundSection', 'Allow in the Background', 'Разрешать в фоне'],
    ['oldBackgroundSection', 'Allow in Background', 'Разрешить в фоне'],
    ['enableRow', 'Turn on {app}', 'Включите {app}'],
    ['example', 'In “{section}”, turn on the highlighted switch to the right of {app}.', 'В разделе «{section}» включите выделенный переключатель справа от {app}.'],
    ['windowsGuide', 'Windows will ask to allow changes to your device. Approve only the installer you just opened.', 'Windows запросит разрешение на изменения. Подтвердите только установщик, который вы только что открыли.'],
    ['windowsNoPrompt', 'No prompt? Look for the flashing shield on the taskbar.', 'Нет запроса? Найдите мигающий щит на панели задач.'],
    ['connected', 'VPN is on', 'VPN включён'],
    ['connectedMac', 'Click the Talvo icon in the menu bar anytime to control your VPN.', 'Нажмите значок Талво в строке меню, чтобы управлять VPN.'],
    ['connectedWindows', 'Click the Talvo icon in the system tray anytime to control your VPN.', 'Нажмите значок Талво в системном трее, чтобы управлять VPN.'],
    ['hiddenMac', 'Don’t see it? The menu bar may be full; close a few icons to make room.', 'Не видите значок? Строка меню может быть заполнена — уберите несколько значков.'],
    ['hiddenWindows', 'If it’s hidden, open the arrow beside the clock. You can drag Talvo onto the taskbar.', 'Если значок скрыт, нажмите стрелку рядом с часами. Талво можно перетащить на панель задач.'],
    ['openControls', 'Open VPN controls', 'Открыть управление VPN'],
    ['language', 'Language', 'Язык'],
    ['yes', 'Yes', 'Да'],
    ['networkConflict', 'Check other VPNs', 'Проверьте другие VPN'],
    ['dnsUnavailable', 'DNS check failed', 'Не удалось проверить DNS'],
    ['routingFailed', 'VPN couldn’t start', 'VPN не запустился'],
    ['checkVPN', 'Disconnect any other VPN in its app, then try again.', 'Отключите другой VPN в его приложении и попробуйте снова.'],
    ['checkDNS', 'If you use a DNS filter or ad blocker, pause DNS filtering for one attempt, then turn it back on.', 'Если используете DNS-фильтр или блокировщик рекламы, приостановите фильтрацию DNS на одну попытку, затем включите обратно.'],
    ['checkNetwork', 'Still no connection? Try another Wi-Fi network or a mobile hotspot, or contact support below.', 'Не помогло? Попробуйте другую сеть Wi-Fi или раздачу с телефона либо напишите в поддержку ниже.'],
    ['detectedApps', 'Check these apps', 'Проверьте эти приложения'],
    ['moreChecks', 'More checks', 'Что ещё проверить'],
    ['runningApp', 'Running VPN or DNS app', 'Запущено приложение VPN или DNS'],
    ['dnsListener', 'Owns a local DNS listener', 'Принимает локальные запросы DNS'],
    ['causeUnconfirmed', 'These processes may interfere. Their presence alone does not confirm the cause.', 'Эти процессы могут мешать подключению. Сам факт их работы ещё не подтверждает причину.'],
    ['appUnknown', 'The system did not identify an app or process. Check other VPNs and DNS filters, or contact support.', 'Система не определила приложение или процесс. Проверьте другие VPN и фильтры DNS либо напишите в поддержку.'],
];

/** @type {ReadonlyArray<readonly [string, string, string]>} */
const agentsRows = [
    ['cli', 'Command line', 'Командная строка'],
    ['skills', 'Skill', 'Skill'],
    ['install', 'Install', 'Установить'],
    ['remove', 'Remove', 'Удалить'],
    ['update', 'Update', 'Обновить'],
    ['installed', 'Installed', 'Установлено'],
    ['hint', 'Control Талво VPN from Codex or Claude with local command access.', 'Управляйте Талво VPN из Codex или Claude с доступом к локальным командам.'],
    ['manual', 'Installed separately or modified. Your files are preserved.', 'Установлено отдельно или изменено. Файлы сохранены.'],
    ['error', 'Could not change the integration. Check file permissions and any existing skill installation.', 'Не удалось изменить интеграцию. Проверьте права доступа и существующую установку навыка.'],
    ['loading', 'Loading…', 'Загрузка…'],
];

export const mainTexts = tables(mainRows);
export const windowsTexts = tables(windowsRows);
export const onboardingTexts = tables(onboardingRows);
export const agentsTexts = tables(agentsRows);

/**
 * The language the page starts in, before any state arrived: the first preferred language whose
 * primary subtag is one the page speaks.
 * @param {ReadonlyArray<string> | undefined} preferred
 * @returns {'ru' | 'en'}
 */
export function startLanguage(preferred) {
    for (const entry of preferred ?? []) {
        const primary = String(entry).split(/[-_]/, 1)[0].toLowerCase();
        if (primary === 'ru' || primary === 'en') return primary;
    }
    return 'en';
}

/**
 * @param {{ platform?: unknown } | null | undefined} state
 * @param {string} userAgent
 * @returns {string}
 */
export function platformWord(state, userAgent) {
    if (state && typeof state.platform === 'string' && state.platform) return state.platform;
    return userAgent.includes('Windows') ? 'windows' : 'macos';
}

/**
 * The main table for a language word and platform word. Only the exact word "ru" selects Russian.
 * @param {unknown} language
 * @param {string} platform
 * @returns {Readonly<TextTable>}
 */
export function mainTable(language, platform) {
    const lang = language === 'ru' ? 'ru' : 'en';
    if (platform !== 'windows') return mainTexts[lang];
    return Object.freeze({ ...mainTexts[lang], ...windowsTexts[lang] });
}

/**
 * @param {unknown} language
 * @returns {Readonly<TextTable>}
 */
export function onboardingTable(language) {
    return onboardingTexts[language === 'ru' ? 'ru' : 'en'];
}

/**
 * @param {unknown} language
 * @returns {Readonly<TextTable>}
 */
export function agentsTable(language) {
    return agentsTexts[language === 'ru' ? 'ru' : 'en'];
}

/**
 * The word of the Windows consent prompt's button, which speaks the system's language rather than
 * the page's.
 * @param {{ systemLanguage?: unknown, language?: unknown }} state
 */
export function consentYes(state) {
    const system = typeof state.systemLanguage === 'string' && state.systemLanguage
        ? state.systemLanguage
        : state.language;
    return onboardingTable(system).yes;
}
