// The pages' content security policy, filled from the repository's one policy template and the
// deployment settings; the executable fills the same template, so tests here use the app's policy.
import { readFileSync } from 'node:fs';

const config = new URL('../../config/', import.meta.url);

/** @param {string} address */
function httpsOrigin(address) {
    const url = new URL(address);
    if (url.protocol !== 'https:') throw new Error(`${address} is not an https address`);
    return url.origin;
}

/** @returns {string} */
export function contentSecurityPolicy() {
    const deployment = JSON.parse(readFileSync(new URL('deployment.json', config), 'utf8'));
    const origins = { apiBase: httpsOrigin(deployment.apiBase), analyticsHost: httpsOrigin(deployment.analyticsHost) };
    return readFileSync(new URL('content-security-policy.txt', config), 'utf8')
        .split('\n')
        .map((line) => line.trim())
        .filter((line) => line !== '' && !line.startsWith('#'))
        .map((line) => line.replace(/\{(\w+)\}/g, (_, key) => {
            if (!Object.hasOwn(origins, key)) throw new Error(`unknown policy placeholder {${key}}`);
            return origins[/** @type {'apiBase'} */ (key)];
        }))
        .join('; ');
}
