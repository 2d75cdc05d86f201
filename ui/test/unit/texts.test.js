import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
    mainTexts, windowsTexts, onboardingTexts, agentsTexts, startLanguage, platformWord, mainTable,
    consentYes,
} from '../../src/texts.js';
import { catalogue, aliases, errorText, labelOf } from '../../src/catalogue.js';

const deployment = JSON.parse(readFileSync(new URL('../../../config/deployment.json', import.meta.url), 'utf8'));

const mainKeyOrder = `appName routingSettings stepSignedIn stepAccessActive settings quit dismiss loading
connected connecting disconnecting disconnected normalNetwork connect disconnect cancel download upload total
trafficScope vpnTrafficScope routing everythingElse throughVpn direct location accessUntil accessActive noEndDate
addPromo signedOut signedOutHint signIn signingIn signingInHint accessNeeded accessNeededHint accessEnded endedOn
accessPaused accessPausedHint registrationsPaused registrationsPausedHint promoCode promoOptional activate
checkAgain promoHintEnded promoHintNew suspendedHint setupNeeded setupNeededHint setupButton setupPermission
approval reboot serviceUpdate serviceUpdateHint updateButton serviceUnreachable serviceUnreachableHint
restartService restartServiceHint updateHint updating updateDownloading updateVerifying updateInstalling
updateFlow updateRequired updateRequiredHint updateNow updateAvailable general account updates startup launch
reconnect reconnectHint loginApproval systemSettings language menuBar trafficSpeed traffic routingNote server
filtering domainFiltering allTraffic filteringOnHint filteringOffHint filteringOff filteringRulesSaved
domainExceptions addDomain editDomain edit save retry enabledDomains noExceptions coveredBy domainExample
normalizedDomain domainHelp overlapHelp rulesSaved rulesNextConnection rulesPending pendingRulesHint
rulesMigrated rulesInvalid enablePresets signedInAs authAccount signOutEllipsis notSignedIn access until noAccess
enterPromo devices thisDeviceTag connectedNow lastSeen notSeen remove removing waitingGateway noDevices
devicesHint devicesFullHint thisDevice uninstallEllipsis uninstallHint version updateStatus upToDate notChecked
checkUpdates lastChecked changeAccount confirmSwitchAccount confirmSignOut signOut confirmUninstall uninstall
confirmRemove removeDevice welcomeTitle welcomeLead welcomeLead2 stepSignIn stepSignInHint stepAccess
stepAccessHint stepSetup stepSetupHint stepSetupNow havePromo continueInBrowser today yesterday session
smartShort vpnLane viaVpn directTag andMore renew subscription plans signInBrowser renewAccess renewLead
paymentInBrowser havePromoQuestion renewedCheck`.split(/\s+/);

const onboardingKeyOrder = `start startLead signIn browser browserLead browserWaiting reopenBrowser access
accessLead switchAccount checkAccess permission repairLead updateLead windowsPermission macPermission cancelled
continue later background backgroundLead openSettingsStep settings settingsPage backgroundSection
oldBackgroundSection enableRow example windowsGuide windowsNoPrompt connected connectedMac connectedWindows
hiddenMac hiddenWindows openControls language yes networkConflict dnsUnavailable routingFailed checkVPN checkDNS
checkNetwork detectedApps moreChecks runningApp dnsListener causeUnconfirmed appUnknown`.split(/\s+/);

/** @param {string} text */
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('tables have the same keys in the same order in both languages', () => {
    const shapes = [
        [mainTexts, mainKeyOrder],
        [windowsTexts, null],
        [onboardingTexts, onboardingKeyOrder],
        [agentsTexts, null],
    ];
    for (const [table, order] of shapes) {
        assert.deepEqual(Object.keys(table.ru), Object.keys(table.en));
        if (order) assert.deepEqual(Object.keys(table.en), order);
    }
    assert.equal(Object.keys(windowsTexts.en).length, 17);
    assert.equal(Object.keys(agentsTexts.en).length, 10);
    for (const key of Object.keys(windowsTexts.en)) assert.ok(key in mainTexts.en, key);
});

test('placeholders match across languages and the views find the ones they fill', () => {
    for (const table of [mainTexts, windowsTexts, onboardingTexts, agentsTexts]) {
        for (const key of Object.keys(table.en)) {
            assert.deepEqual(placeholders(table.ru[key]), placeholders(table.en[key]), key);
        }
    }
    const used = {
        accessUntil: ['date'], endedOn: ['date'], until: ['date'], updateAvailable: ['version'],
        enabledDomains: ['count'], andMore: ['count'], coveredBy: ['domain'], normalizedDomain: ['domain'],
        lastSeen: ['when'], lastChecked: ['when'], devicesHint: ['limit', 'used'], today: ['time'],
    };
    for (const [key, names] of Object.entries(used)) assert.deepEqual(placeholders(mainTexts.en[key]), names, key);
    assert.deepEqual(placeholders(onboardingTexts.ru.windowsPermission), ['yes']);
    assert.deepEqual(placeholders(onboardingTexts.en.example), ['app', 'section']);
    assert.deepEqual(placeholders(onboardingTexts.en.enableRow), ['app']);
});

test('typography is kept as written', () => {
    const all = [mainTexts, windowsTexts, onboardingTexts, agentsTexts]
        .flatMap((t) => [...Object.values(t.en), ...Object.values(t.ru)]).join('\n');
    assert.ok(!all.includes("'"), 'straight apostrophes');
    assert.ok(!all.includes('...'), 'three dots instead of an ellipsis');
    assert.equal(mainTexts.en.welcomeTitle, 'Turn Talvo on.\nIt handles the rest.');
    assert.equal(mainTexts.ru.welcomeTitle, 'Включили Талво.\nДальше он сам.');
    assert.ok(errorText('networkUnavailable', 'en').includes('Wi\u2011Fi'));
    assert.ok(errorText('networkUnavailable', 'ru').includes('Wi\u2011Fi'));
    assert.ok(onboardingTexts.en.checkNetwork.includes('Wi-Fi'));
    assert.equal(errorText('promo_format', 'en'), 'Enter 6\u201364 Latin letters, numbers, hyphens or underscores.');
    // The product keeps one name form per language.
    assert.ok(!/Talvo/.test(Object.values(mainTexts.ru).join(' ')));
    assert.ok(!/Талво(?! VPN)/.test(Object.values(mainTexts.en).join(' ')));
});

test('start language takes the first preferred language the page speaks', () => {
    const cases = [
        [['de-DE', 'ru-RU', 'en'], 'ru'],
        [['uk', 'be'], 'en'],
        [[], 'en'],
        [undefined, 'en'],
        [['RU_ru'], 'ru'],
        [['EN-gb', 'ru'], 'en'],
    ];
    for (const [list, expected] of cases) assert.equal(startLanguage(list), expected, String(list));
});

test('the platform word and the Windows overrides', () => {
    assert.equal(platformWord({ platform: 'windows' }, 'Mozilla/5.0 (X11; Linux)'), 'windows');
    assert.equal(platformWord({}, 'Mozilla/5.0 (Windows NT 10.0)'), 'windows');
    assert.equal(platformWord(null, 'Mozilla/5.0 (X11; Linux)'), 'macos');
    assert.equal(mainTable('en', 'windows').thisDeviceTag, 'This PC');
    assert.equal(mainTable('ru', 'windows').thisDeviceTag, 'Этот ПК');
    assert.equal(mainTable('en', 'macos').thisDeviceTag, 'This Mac');
    assert.equal(mainTable('en', 'windows').appName, 'Talvo VPN');
    assert.equal(Object.keys(mainTable('ru', 'windows')).length, 180);
    // Only the exact word selects Russian in the text tables.
    assert.equal(mainTable('ru-RU', 'windows').connected, 'Talvo is on');
    assert.equal(mainTable('ru', 'windows').connected, 'Талво на связи');
});

test('the consent word follows the system language', () => {
    assert.equal(consentYes({ language: 'ru', systemLanguage: 'en' }), 'Yes');
    assert.equal(consentYes({ language: 'ru' }), 'Да');
    assert.equal(consentYes({ language: 'en', systemLanguage: 'ru' }), 'Да');
});

test('catalogue invariants', () => {
    assert.equal(catalogue.size, 77);
    const entries = [...catalogue.values()];
    assert.equal(entries.filter((e) => e.retryable).length, 41);
    assert.deepEqual(new Set(entries.map((e) => e.recovery)), new Set([
        'edit_input', 'contact_support', 'refresh', 'retry', 'sign_in', 'unlock', 'install', 'system_settings',
        'setup', 'activate_access', 'manage_devices', 'wait', 'none', 'update', 'another_code',
        'manage_subscription', 'sign_out', 'disconnect',
    ]));
    const renamed = Object.fromEntries([...catalogue].filter(([k, e]) => e.code !== k).map(([k, e]) => [k, e.code]));
    assert.deepEqual(renamed, {
        promo_format: 'invalid_request', promo_expired: 'promo_invalid', promo_disabled: 'promo_invalid',
        promo_exhausted: 'promo_invalid', promo_unlimited_access: 'promo_not_eligible',
    });
    for (const target of aliases.values()) assert.ok(catalogue.has(target), target);
    for (const [key, entry] of catalogue) {
        assert.ok(entry.userMessage.en && entry.userMessage.ru, key);
        assert.ok(/[А-Яа-яЁё]/.test(entry.userMessage.ru), `${key} has a Russian message`);
    }
    assert.equal(catalogue.get('dnsUnavailable')?.message, 'Dns unavailable');
    assert.equal(labelOf('signInRequired'), 'Sign in required');
    assert.equal(labelOf('promo_invalid'), 'Promo invalid');
    assert.equal(catalogue.get('unauthorized')?.statusCode, 401);
    assert.equal(catalogue.get('busy')?.statusCode, null);
});

test('errorText looks up own entries, then aliases, else the unknown error', () => {
    const unknownEn = catalogue.get('unknown_error')?.userMessage.en;
    const unknownRu = catalogue.get('unknown_error')?.userMessage.ru;
    const cases = [
        ['promo_expired', 'en', 'This promo code has expired. Ask the sender for a new code.'],
        ['invalidCallback', 'ru', 'Не удалось завершить вход. Попробуйте войти снова.'],
        ['rateLimit', 'en', 'Too many attempts. Try again in a minute.'],
        ['invalidConfiguration', 'en', unknownEn],
        ['timeout', 'ru', unknownRu],
        ['constructor', 'en', unknownEn],
        ['__proto__', 'en', unknownEn],
        ['toString', 'ru', unknownRu],
        ['busy', 'ru-RU', 'Талво ещё завершает предыдущее действие. Немного подождите.'],
        ['busy', '', 'Talvo is still finishing the previous action. Please wait a moment.'],
        [undefined, undefined, unknownEn],
    ];
    for (const [code, language, expected] of cases) assert.equal(errorText(code, language), expected, `${code}/${language}`);
});

test('the signature message names the product web site from the deployment settings', () => {
    assert.ok(errorText('setupSignatureInvalid', 'en').endsWith(` from ${deployment.websiteHost}.`));
    assert.ok(errorText('setupSignatureInvalid', 'ru').endsWith(` с ${deployment.websiteHost}.`));
});
