/** @typedef {import('./types').PageDeployment} PageDeployment */

/**
 * The deployment settings the page uses, fixed at build time from the repository's settings file.
 * @type {PageDeployment}
 */
export const deployment = __DEPLOYMENT__;
