// The end-to-end run: builds the page into <out>/dist, clears <out>/screenshots and runs the suites
// in test/e2e/ one file at a time against that build (<out>: see outputs.mjs).
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { build } from './build.mjs';
import { uiOutputs, uiRoot } from './outputs.mjs';

const { out, dist, screenshots } = uiOutputs();
await build(dist);
rmSync(screenshots, { recursive: true, force: true });
// The suites read the same folder, also when it is the default one.
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', '--test-reporter=spec', 'test/e2e/'], {
    cwd: uiRoot, stdio: 'inherit', env: { ...process.env, VPN_UI_OUT: out },
});
if (run.error) console.error(run.error.message);
process.exit(run.status ?? 1);
