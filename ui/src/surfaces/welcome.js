// The onboarding window's views and its driver, loaded only by that window.
import { onboarding } from '../views/onboarding.js';
import { installOnboarding } from '../onboarding.js';

/** @type {import('../types').App} */
export const app = { render: () => onboarding(), title: () => 'Талво VPN', agentErrorText: () => '', install: installOnboarding };
