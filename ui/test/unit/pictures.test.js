// The committed pictures: their sizes, their drawings and their wiring into the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';

const assets = new URL('../../assets/', import.meta.url);
const { pictures, registerPictures, mascot, appIcon } = await import('../../src/helpers.js');

const SIZES = {
    'app-icon': 176, connected: 256, connecting: 256, reconnecting: 256, offline: 256, success: 256,
    'happy-head': 256, 'sleeping-head': 256, 'smart-routing': 256, walking: 352,
};
/** Committed pictures the page does not bundle: the window icon, drawn from the application icon. */
const UNBUNDLED = { 'window-icon': 32 };

/** @param {Buffer} bytes @returns {{ width: number, height: number, depth: number, colour: number }} */
function header(bytes) {
    assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'PNG signature');
    assert.equal(bytes.readUInt32BE(8), 13, 'IHDR length');
    assert.equal(bytes.toString('latin1', 12, 16), 'IHDR');
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colour: bytes[25] };
}

test('every picture is a PNG of its shipped size with an alpha channel, drawn from a committed source', () => {
    const files = readdirSync(assets).filter((name) => name.endsWith('.png')).sort();
    assert.deepEqual(files, [...Object.keys(SIZES), ...Object.keys(UNBUNDLED)].map((name) => `${name}.png`).sort());
    const drawings = readdirSync(new URL('src/', assets)).sort();
    assert.deepEqual(drawings, Object.keys(SIZES).map((name) => `${name}.svg`).sort());
    for (const [name, size] of Object.entries({ ...SIZES, ...UNBUNDLED })) {
        const { width, height, depth, colour } = header(readFileSync(new URL(`${name}.png`, assets)));
        assert.deepEqual([width, height], [size, size], name);
        // Colour type 6 (RGBA) keeps the corners transparent on both themes.
        assert.deepEqual([depth, colour], [8, 6], name);
    }
});

test('the page bundles exactly these pictures and the support QR under their names', () => {
    const source = readFileSync(new URL('../../src/pictures.js', import.meta.url), 'utf8');
    const imported = [...source.matchAll(/from '\.\.\/assets\/([\w-]+)\.png'/g)].map((m) => m[1]).sort();
    assert.deepEqual(imported, Object.keys(SIZES).sort());
    assert.match(source, /^import supportQr from 'build:support-qr\.svg';$/m);
    const keys = [...source.matchAll(/^\s+(?:'([\w-]+)': \w+|(\w+)),$/gm)].map((m) => m[1] ?? m[2]).sort();
    assert.deepEqual(keys, [...Object.keys(SIZES), 'support-qr'].sort());
});

test('mascot and appIcon show registered pictures and nothing for unknown names', () => {
    assert.equal(mascot('connected'), '');
    assert.match(appIcon(), /^<span class="app-icon" aria-hidden="true"><\/span>$/);
    registerPictures({ 'app-icon': '/assets/app-icon-X.png', connected: '/assets/c"x.png', 'happy-head': '/assets/h.png' });
    assert.equal(mascot('connected', 'moving'), '<img class="mascot moving" src="/assets/c&quot;x.png" alt="" draggable="false">');
    assert.equal(mascot('happy-head'), '<img class="mascot head" src="/assets/h.png" alt="" draggable="false">');
    assert.equal(appIcon('hero-icon'), '<img class="hero-icon" src="/assets/app-icon-X.png" alt="" draggable="false">');
    for (const name of ['constructor', '__proto__', 'toString', 'walking']) assert.equal(mascot(name), '', name);
    for (const name of Object.keys(pictures)) delete pictures[name];
});
