// The settings window's view on a jsdom page with the fake bridge, its render cycle and its input
// listeners, without the start-up requests, so each test drives the bridge itself.
import { installDom } from './dom.mjs';

export async function installSettingsPage() {
    const env = installDom({ surface: 'settings' });
    const store = await import('../src/store.js');
    const { renderPage, setApp } = await import('../src/render.js');
    const { installInput } = await import('../src/input.js');
    const { settingsView, settingsTitle } = await import('../src/views/settings.js');
    const { agentErrorText } = await import('../src/views/settings-support.js');
    const doc = env.win.document;
    const root = /** @type {HTMLElement} */ (doc.getElementById('app'));
    setApp({ render: settingsView, title: settingsTitle, agentErrorText });
    installInput(root, doc);
    store.page.native = true;
    store.page.surface = 'settings';
    store.store.render = renderPage;
    return { env, doc, root, renderPage, ...store };
}
