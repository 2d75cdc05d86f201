// A jsdom window installed as the globals the page's modules expect, with a fake native bridge
// whose replies the test settles by hand.
import { JSDOM } from 'jsdom';

/**
 * @param {{ surface?: string, native?: boolean, url?: string }} [options]
 */
export function installDom({ surface = 'main', native = true, url = 'https://app.test/' } = {}) {
    const dom = new JSDOM('<!doctype html><html><body><div id="app"></div></body></html>', { url, pretendToBeVisual: true });
    const win = dom.window;
    /** @type {{ command: string, args: any, resolve: (v: unknown) => void, reject: (e: unknown) => void }[]} */
    const calls = [];
    /** @type {Record<string, (payload: unknown) => void>} */
    const listeners = {};
    const bridge = {
        label: surface,
        titles: /** @type {string[]} */ ([]),
        invoke(command, args) {
            return new Promise((resolve, reject) => calls.push({ command, args, resolve, reject }));
        },
        listen(event, handler) {
            listeners[event] = handler;
        },
        setTitle(title) {
            this.titles.push(title);
            return Promise.resolve(null);
        },
    };
    if (native) win.native = bridge;
    for (const name of ['window', 'document', 'navigator', 'localStorage', 'HTMLElement', 'Node', 'Event', 'KeyboardEvent', 'StorageEvent', 'ErrorEvent']) {
        Object.defineProperty(globalThis, name, { value: win[name], configurable: true, writable: true });
    }
    return { dom, win, bridge, calls, listeners };
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise((resolve) => setImmediate(resolve));
