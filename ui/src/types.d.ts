// Shapes shared by the page's modules: the state the shell publishes and the native bridge.

export type Phase =
    | 'loading' | 'signedOut' | 'signingIn' | 'access' | 'setup' | 'update' | 'disconnected'
    | 'connecting' | 'connected' | 'disconnecting' | 'updating' | 'restarting' | 'uninstalled';

export type Language = 'ru' | 'en';
export type Platform = 'windows' | 'macos';
export type Surface = 'main' | 'settings' | 'welcome';

export interface RuleInput {
    id: string;
    pattern: string;
    enabled: boolean;
}

export interface Device {
    id: string;
    name?: string;
    status?: 'active' | 'revoked' | string;
    enforcement?: 'applied' | 'pending' | string;
    current?: boolean;
    lastHandshakeAt?: number | null;
}

export interface NetworkConflict {
    [key: string]: unknown;
}

export interface VpnState {
    revision: number;
    phase: Phase | string;
    error?: string | null;
    busy?: boolean;
    language?: string;
    systemLanguage?: string;
    platform?: string;
    appVersion?: string;
    username?: string | null;
    access?: string | null;
    grantExpiresAt?: number | null;
    deviceLimit?: number | null;
    devices?: Device[];
    setupState?: string;
    setupComplete?: boolean;
    helperInstalled?: boolean;
    updateRequired?: boolean;
    remoteUpdateRequired?: boolean;
    availableUpdate?: { version?: string } | null;
    updateProgress?: { phase?: string; version?: string; percent?: number } | null;
    updateCheckedAt?: number | null;
    autoConnect?: boolean;
    launchAtLogin?: boolean;
    loginApprovalRequired?: boolean;
    filteringEnabled?: boolean;
    rules?: RuleInput[];
    appliedRules?: RuleInput[];
    rulesPending?: boolean;
    rulesNotice?: string | null;
    statisticsAvailable?: boolean;
    receivedBytes?: number;
    sentBytes?: number;
    connectedSince?: number | null;
    networkConflicts?: NetworkConflict[];
    [key: string]: unknown;
}

/** One coding agent's skill folder as the installer reports it. */
export interface SkillStatus {
    target: 'codex' | 'claude' | string;
    status: 'installed' | 'update_available' | 'external' | 'external_or_modified' | 'not_installed' | string;
    path: string;
}

/** The answer to every `agent_integration` call: the command-line tool and both skills, Codex first. */
export interface AgentIntegrationStatus {
    executable: string;
    cliInstalled: boolean;
    skills: SkillStatus[];
}

/**
 * `window.native`, injected by the shell's framework before the page's script runs; absent in the
 * design preview. Rejections are `Error` objects whose message is the failure code.
 */
export interface NativeBridge {
    invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
    listen(event: string, handler: (payload: unknown) => void): unknown;
    label: string;
    setTitle(title: string): Promise<unknown> | unknown;
    startDragging?(): Promise<unknown>;
}

/** The view contract a surface's screens hand to the page at start. */
export interface App {
    render(surface: Surface): string;
    title(surface: Surface): string;
    agentErrorText(): string;
    /** Surface-only start-up (the onboarding driver's hooks and timers), run once by `startPage`. */
    install?(win: Window): void;
}

export interface PageDeployment {
    apiBase: string;
    analyticsHost: string;
    websiteHost: string;
    supportLink: string;
    supportHandle: string;
    /** The shops whose wildcard rules an older built-in rule list carried. */
    legacyMarketplaceDomains: string[];
}

declare global {
    /** Replaced by the bundler with the deployment settings; tests set it on globalThis. */
    const __DEPLOYMENT__: PageDeployment;
    interface Window {
        native?: NativeBridge;
    }
}
