// Where the page's builds and test runs put what they make: the folder named by VPN_UI_OUT (ctest
// names one inside its build folder, so two builds of one checkout never share it), else build/ui/
// at the repository's root. Nothing is written into ui/ itself.
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const uiRoot = join(dirname(fileURLToPath(import.meta.url)), '..');

/** The output folder, its built page (`dist`) and the end-to-end run's screenshots. */
export function uiOutputs() {
    const out = resolve(process.env.VPN_UI_OUT || join(uiRoot, '..', 'build', 'ui'));
    return { out, dist: join(out, 'dist'), screenshots: join(out, 'screenshots') };
}
