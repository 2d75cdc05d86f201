// Packs a built page into a C++ source that the executable compiles in: each file one Brotli stream
// under its path, plus the default window icon as PNG bytes. Beside it goes a manifest (path,
// decoded size, SHA-256) that the asset table's test checks the compiled table against.
//
//   node pack.mjs --dist DIR --source OUT.cpp --manifest OUT.json --function NAME
//                 [--icon ICON.png] [--module /PATH.js=ENTRY.js ...]
//
// --module bundles an extra entry into the table under PATH; tests use it, the product never does.
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync, readdirSync, mkdirSync, renameSync } from 'node:fs';
import { dirname, join, relative, sep, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { pageDeployment } from './build.mjs';

/** @param {string[]} argv */
function parseArgs(argv) {
    /** @type {{ dist?: string, source?: string, manifest?: string, function?: string, icon?: string, modules: string[] }} */
    const args = { modules: [] };
    for (let i = 0; i < argv.length; i += 2) {
        const [key, value] = [argv[i], argv[i + 1]];
        if (value === undefined) throw new Error(`${key} needs a value`);
        if (key === '--module') args.modules.push(value);
        else if (['--dist', '--source', '--manifest', '--function', '--icon'].includes(key)) {
            args[/** @type {'dist'} */ (key.slice(2))] = value;
        } else throw new Error(`unknown option ${key}`);
    }
    for (const key of ['dist', 'source', 'manifest', 'function']) {
        if (!args[/** @type {'dist'} */ (key)]) throw new Error(`--${key} is required`);
    }
    if (!/^[A-Za-z_]\w*$/.test(/** @type {string} */ (args.function))) throw new Error('--function must be a C++ name');
    return args;
}

/** @param {string} folder @returns {string[]} */
function listFiles(folder) {
    return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
        const path = join(folder, entry.name);
        return entry.isDirectory() ? listFiles(path) : [path];
    });
}

/** Text compresses best in text mode, fonts in font mode. @param {string} path */
function brotliMode(path) {
    if (/\.(html|js|css|svg)$/.test(path)) return constants.BROTLI_MODE_TEXT;
    if (path.endsWith('.woff2')) return constants.BROTLI_MODE_FONT;
    return constants.BROTLI_MODE_GENERIC;
}

/** @param {string} path @param {Buffer} body */
function compress(path, body) {
    return brotliCompressSync(body, {
        params: {
            [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
            [constants.BROTLI_PARAM_MODE]: brotliMode(path),
            [constants.BROTLI_PARAM_SIZE_HINT]: body.length,
        },
    });
}

/** @param {string} entry */
async function bundleModule(entry) {
    const result = await esbuild.build({
        entryPoints: [resolve(entry)],
        bundle: true,
        format: 'esm',
        target: ['es2022'],
        write: false,
        define: { __DEPLOYMENT__: JSON.stringify(pageDeployment()) },
        logLevel: 'warning',
    });
    return Buffer.from(result.outputFiles[0].contents);
}

/** @param {Buffer} bytes */
function byteList(bytes) {
    const lines = [];
    for (let i = 0; i < bytes.length; i += 24) {
        lines.push([...bytes.subarray(i, i + 24)].map((b) => `0x${b.toString(16).padStart(2, '0')}`).join(','));
    }
    return lines.join(',\n');
}

/** @param {string} text */
const cppString = (text) => JSON.stringify(text);

/** @param {string} path @param {string} text */
function writeAtomically(path, text) {
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(`${path}.tmp`, text);
    renameSync(`${path}.tmp`, path);
}

async function pack() {
    const args = parseArgs(process.argv.slice(2));
    const dist = resolve(/** @type {string} */ (args.dist));
    /** @type {{ path: string, body: Buffer }[]} */
    const files = listFiles(dist).map((file) => ({
        path: `/${relative(dist, file).split(sep).join('/')}`,
        body: readFileSync(file),
    }));
    for (const spec of args.modules) {
        const [path, entry] = spec.split('=');
        if (!path?.startsWith('/') || !entry) throw new Error(`--module wants /PATH=ENTRY, not ${spec}`);
        files.push({ path, body: await bundleModule(entry) });
    }
    files.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    if (!files.some((file) => file.path === '/index.html')) throw new Error(`${dist} holds no index.html`);

    const manifest = files.map(({ path, body }) => ({
        path,
        size: body.length,
        sha256: createHash('sha256').update(body).digest('hex'),
    }));
    const arrays = files.map(({ path, body }, i) => `// ${path}\nconst uint8_t kAsset${i}[] = {\n${byteList(compress(path, body))}};\n`);
    const rows = files.map(({ path }, i) => `    entries.push_back({${cppString(path)}, {kAsset${i}, kAsset${i} + sizeof kAsset${i}}});`);
    const icon = args.icon ? readFileSync(args.icon) : null;
    const source = [
        '// Generated by ui/scripts/pack.mjs from the built page; do not edit.',
        '#include <cstdint>',
        '#include <vector>',
        '',
        '#include "shell/embedded_assets.h"',
        '',
        'namespace vpn::shell {',
        'namespace {',
        '',
        ...arrays,
        icon ? `const uint8_t kIconPng[] = {\n${byteList(icon)}};\n` : '',
        '}  // namespace',
        '',
        `EmbeddedAssets ${args.function}() {`,
        '    std::vector<webview::AssetTable::Entry> entries;',
        `    entries.reserve(${files.length});`,
        ...rows,
        `    return EmbeddedAssets{webview::AssetTable(std::move(entries)), ${icon ? 'std::span<const uint8_t>(kIconPng)' : '{}'}};`,
        '}',
        '',
        '}  // namespace vpn::shell',
        '',
    ].join('\n');
    writeAtomically(/** @type {string} */ (args.manifest), `${JSON.stringify(manifest, null, 2)}\n`);
    writeAtomically(/** @type {string} */ (args.source), source);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    pack().catch((error) => {
        console.error(`pack: ${error instanceof Error ? error.message : error}`);
        process.exit(1);
    });
}
