// Domain-rule checks done in the page so the editor can show the normalised form and the error
// before anything is sent; the host checks every list again.

/** @typedef {import('./types').RuleInput} RuleInput */

export const defaultDirectRules = Object.freeze(['*.by', '*.ru']);

const MAX_RULES = 128;
const MAX_INPUT = 4096;
const LABEL = /^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)$/;
// The Unicode White_Space property, as the host reads it. JavaScript's \s and trim() differ from it:
// they miss U+0085 and take U+FEFF, which the host's IDNA mapping drops instead of refusing.
const WHITE_SPACE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const EDGE_SPACE = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, 'gu');
// C1 controls and the byte length follow the host's rules, so nothing the page accepts is refused there.
const REFUSED_IN_TEXT = new RegExp(`[\\\\${WHITE_SPACE}\\u0000-\\u001f\\u007f-\\u009f]`, 'u');
const REFUSED_IN_NAME = new RegExp(`[${WHITE_SPACE}/\\\\:@?#[\\]%*]`, 'u');

/**
 * Whether the text holds nothing but white space, by the same set the normaliser trims.
 * @param {string} text
 */
export function isBlank(text) {
    return text.replace(EDGE_SPACE, '') === '';
}

/** @param {string} text */
function utf8Length(text) {
    return new TextEncoder().encode(text).length;
}

/**
 * @param {string} text
 * @returns {URL | null}
 */
function parseUrl(text) {
    try {
        return new URL(text);
    } catch {
        return null;
    }
}

/**
 * The normalised pattern of what the user typed, or the code "invalid_domain".
 * @param {unknown} input
 * @returns {{ ok: true, pattern: string } | { ok: false, error: 'invalid_domain' }}
 */
export function normalizeDomainPattern(input) {
    const invalid = /** @type {const} */ ({ ok: false, error: 'invalid_domain' });
    if (typeof input !== 'string') return invalid;
    let text = input.replace(EDGE_SPACE, '');
    if (text === '' || utf8Length(text) > MAX_INPUT || REFUSED_IN_TEXT.test(text)) return invalid;

    if (text.includes('://')) {
        const url = parseUrl(text);
        if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) return invalid;
        if (url.username !== '' || url.password !== '') return invalid;
        // The parser drops an empty user part ("https://@host"), so the typed authority decides:
        // both the text right after "://" and the one after any further slashes, as the host does.
        const authorityAt = (/** @type {string} */ rest) => rest.split(/[/?#]/, 1)[0].includes('@');
        const afterScheme = text.slice(text.indexOf(':') + 1).replace(/^\/+/, '');
        if (authorityAt(text.slice(text.indexOf('://') + 3)) || authorityAt(afterScheme)) return invalid;
        text = url.hostname;
    }

    const wildcard = text.startsWith('*.');
    if (wildcard) text = text.slice(2);
    text = text.toLowerCase();
    if (text.endsWith('.')) text = text.slice(0, -1);
    if (text === '' || REFUSED_IN_NAME.test(text)) return invalid;

    const parsed = parseUrl(`https://${text}`);
    if (!parsed) return invalid;
    const host = parsed.hostname;
    if (host.length > 253 || /^[0-9.]*$/.test(host)) return invalid;
    if (!host.split('.').every((label) => LABEL.test(label))) return invalid;
    return { ok: true, pattern: wildcard ? `*.${host}` : host };
}

/**
 * The first failure of a whole rule list, or null when it may be sent.
 * @param {ReadonlyArray<RuleInput>} rules
 * @returns {'too_many_domains' | 'invalid_domain' | 'duplicate_domain' | null}
 */
export function validateRules(rules) {
    if (rules.length > MAX_RULES) return 'too_many_domains';
    const ids = new Set();
    const patterns = new Set();
    for (const rule of rules) {
        const normalised = normalizeDomainPattern(rule?.pattern);
        if (!normalised.ok) return 'invalid_domain';
        if (ids.has(rule.id) || patterns.has(normalised.pattern)) return 'duplicate_domain';
        ids.add(rule.id);
        patterns.add(normalised.pattern);
    }
    return null;
}

/**
 * The first other enabled wildcard rule that already covers this rule's domain.
 * @param {RuleInput} rule
 * @param {ReadonlyArray<RuleInput>} rules
 * @returns {RuleInput | null}
 */
export function coveringRule(rule, rules) {
    const domain = rule.pattern.startsWith('*.') ? rule.pattern.slice(2) : rule.pattern;
    for (const other of rules) {
        if (other.id === rule.id || !other.enabled || !other.pattern.startsWith('*.')) continue;
        const base = other.pattern.slice(2);
        if (domain.endsWith(`.${base}`) || (domain === base && base.includes('.'))) return other;
    }
    return null;
}
