// Sample states for the design preview, which runs without the shell.

/** @typedef {import('./types').VpnState} VpnState */

/**
 * @param {URLSearchParams} params
 * @param {import('./types').Surface} surface
 * @returns {VpnState}
 */
export function previewState(params, surface) {
    const now = Math.floor(Date.now() / 1000);
    const phase = params.get('phase') ?? (surface === 'welcome' ? 'signedOut' : 'connected');
    const ruleCount = Math.min(128, Math.max(0, Number(params.get('ruleCount')) || 0));
    const rules = params.has('emptyRules')
        ? []
        : ruleCount > 0
            ? Array.from({ length: ruleCount }, (_, i) => ({ id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, pattern: `site${i}.example`, enabled: i % 3 !== 0 }))
            : [
                { id: 'be200000-0000-4000-8000-000000000001', pattern: '*.by', enabled: true },
                { id: 'be200000-0000-4000-8000-000000000002', pattern: '*.ru', enabled: true },
            ];
    const conflicts = [{ name: 'Other VPN', process: 'other-vpn.exe', pid: 4120, evidence: 'runningApp' }];
    if (params.get('conflict') === 'dns') conflicts.push({ name: 'DNS Filter', process: 'dns-filter.exe', pid: 2288, evidence: 'dnsListener' });
    const access = params.get('access') ?? 'active';
    return {
        revision: 1,
        phase,
        error: params.get('error'),
        busy: params.has('busy'),
        language: params.get('lang') === 'en' ? 'en' : 'ru',
        systemLanguage: params.get('systemLang') ?? undefined,
        platform: 'windows',
        appVersion: '0.2.35',
        username: phase === 'signedOut' || phase === 'signingIn' ? null : 'alex@example.com',
        access,
        grantExpiresAt: params.has('unlimited') ? null : now + 21 * 86_400,
        deviceLimit: 5,
        devices: [
            { id: 'd1', name: 'Laptop', status: 'active', enforcement: 'applied', current: true, lastHandshakeAt: now - 60 },
            { id: 'd2', name: 'Phone', status: 'active', enforcement: 'applied', current: false, lastHandshakeAt: now - 90_000 },
        ],
        setupState: params.get('setupState') ?? 'ready',
        setupComplete: true,
        helperInstalled: true,
        updateRequired: false,
        remoteUpdateRequired: params.has('requiredUpdate'),
        availableUpdate: params.has('update') ? { version: '0.2.36' } : null,
        updateCheckedAt: now - 3600,
        autoConnect: true,
        launchAtLogin: true,
        loginApprovalRequired: false,
        filteringEnabled: params.get('filtering') !== 'off',
        rules,
        appliedRules: rules,
        rulesPending: params.has('rulesPending'),
        rulesNotice: params.get('rulesNotice'),
        statisticsAvailable: params.get('stats') !== 'unavailable',
        receivedBytes: 734_003_200,
        sentBytes: 52_428_800,
        connectedSince: now - 4 * 3600 - 249,
        networkConflicts: params.get('error') ? conflicts : [],
    };
}
