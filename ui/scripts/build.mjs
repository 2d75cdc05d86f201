// Bundles the page into the folder after --out (by default dist/ in the folder of outputs.mjs):
// index.html plus content-hashed script, style sheet, fonts and pictures. The deployment settings
// come from the repository's one settings file so that no value is repeated here.
import * as esbuild from 'esbuild';
import { readFileSync, writeFileSync, rmSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, basename, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { supportQr } from './support-qr.mjs';
import { uiOutputs, uiRoot as root } from './outputs.mjs';

/** The subset of the deployment settings the page may know; keys such as the update key stay native. */
export function pageDeployment() {
    const all = JSON.parse(readFileSync(join(root, '..', 'config', 'deployment.json'), 'utf8'));
    return {
        apiBase: all.apiBase,
        analyticsHost: all.analyticsHost,
        websiteHost: all.websiteHost,
        supportLink: all.supportLink,
        supportHandle: all.supportHandle,
        legacyMarketplaceDomains: all.legacyMarketplaceDomains,
    };
}

/**
 * Resolves `build:support-qr.svg` to the QR picture drawn for this build, so that the file loader
 * names and hashes it like every other picture.
 * @param {string} scratch
 * @returns {esbuild.Plugin}
 */
function supportQrPicture(scratch) {
    return {
        name: 'support-qr',
        setup(build) {
            build.onResolve({ filter: /^build:support-qr\.svg$/ }, () => {
                const file = join(scratch, 'support-qr.svg');
                writeFileSync(file, supportQr(pageDeployment().supportLink).svg);
                return { path: file };
            });
        },
    };
}

/** Replaces `dist` with a fresh build of the page. @param {string} dist */
export async function build(dist) {
    rmSync(dist, { recursive: true, force: true });
    mkdirSync(dist, { recursive: true });
    const scratch = mkdtempSync(join(tmpdir(), 'page-build-'));
    try {
        await bundle(dist, scratch);
    } finally {
        rmSync(scratch, { recursive: true, force: true });
    }
}

/** @param {string} dist @param {string} scratch */
async function bundle(dist, scratch) {
    const result = await esbuild.build({
        absWorkingDir: root,
        entryPoints: ['src/index.js'],
        bundle: true,
        // Each window loads the shared core and then only its own views (`import()` in index.js).
        splitting: true,
        format: 'esm',
        target: ['es2022'],
        minify: true,
        metafile: true,
        outdir: dist,
        entryNames: 'assets/[name]-[hash]',
        chunkNames: 'assets/[name]-[hash]',
        assetNames: 'assets/[name]-[hash]',
        publicPath: '/',
        loader: { '.png': 'file', '.svg': 'file', '.woff2': 'file' },
        define: { __DEPLOYMENT__: JSON.stringify(pageDeployment()) },
        legalComments: 'none',
        logLevel: 'warning',
        plugins: [supportQrPicture(scratch)],
    });
    const outputs = Object.entries(result.metafile.outputs);
    const entry = outputs.find(([, output]) => output.entryPoint === 'src/index.js');
    const script = entry && basename(entry[0]);
    const style = entry?.[1].cssBundle && basename(entry[1].cssBundle);
    if (!script || !style) throw new Error('bundle produced no index script or style sheet');
    const template = readFileSync(join(root, 'src', 'index.html'), 'utf8');
    const html = template
        .replace('%SCRIPT%', `/assets/${script}`)
        .replace('%STYLE%', `/assets/${style}`);
    writeFileSync(join(dist, 'index.html'), html);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const at = process.argv.indexOf('--out');
    const dist = at > 0 && process.argv[at + 1] ? resolve(process.argv[at + 1]) : uiOutputs().dist;
    build(dist).catch((error) => {
        console.error(error instanceof Error ? error.message : error);
        process.exit(1);
    });
}
