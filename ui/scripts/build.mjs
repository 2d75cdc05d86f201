// Bundles the page into dist/: index.html plus content-hashed script, style sheet, fonts and pictures.
// The deployment settings come from the repository's one settings file so that no value is repeated here.
import * as esbuild from 'esbuild';
import { readFileSync, writeFileSync, rmSync, mkdirSync } from 'node:fs';
import { dirname, join, basename } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');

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

async function build() {
    rmSync(dist, { recursive: true, force: true });
    mkdirSync(dist, { recursive: true });
    const result = await esbuild.build({
        absWorkingDir: root,
        entryPoints: ['src/index.js'],
        bundle: true,
        format: 'esm',
        target: ['es2022'],
        minify: true,
        metafile: true,
        outdir: dist,
        entryNames: 'assets/[name]-[hash]',
        assetNames: 'assets/[name]-[hash]',
        publicPath: '/',
        loader: { '.png': 'file', '.svg': 'file', '.woff2': 'file' },
        define: { __DEPLOYMENT__: JSON.stringify(pageDeployment()) },
        legalComments: 'none',
        logLevel: 'warning',
    });
    const outputs = Object.keys(result.metafile.outputs).map((p) => basename(p));
    const script = outputs.find((name) => name.startsWith('index-') && name.endsWith('.js'));
    const style = outputs.find((name) => name.startsWith('index-') && name.endsWith('.css'));
    if (!script || !style) throw new Error('bundle produced no index script or style sheet');
    const template = readFileSync(join(root, 'src', 'index.html'), 'utf8');
    const html = template
        .replace('%SCRIPT%', `/assets/${script}`)
        .replace('%STYLE%', `/assets/${style}`);
    writeFileSync(join(dist, 'index.html'), html);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    build().catch((error) => {
        console.error(error instanceof Error ? error.message : error);
        process.exit(1);
    });
}
