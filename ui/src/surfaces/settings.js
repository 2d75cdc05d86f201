// The settings window's views, loaded only by that window.
import { settingsView, settingsTitle } from '../views/settings.js';
import { agentErrorText } from '../views/settings-support.js';

/** @type {import('../types').App} */
export const app = { render: () => settingsView(), title: () => settingsTitle(), agentErrorText };
