// The support QR picture drawn at build time: its size, correction level, colour and that the drawn
// path is exactly the code's modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { supportQr, QR_SIZE, QR_FILL } from '../../scripts/support-qr.mjs';

/** Reads the picture's runs back into a module grid. @param {string} svg */
function drawnModules(svg) {
    const grid = Array.from({ length: QR_SIZE }, () => Array(QR_SIZE).fill(false));
    const path = /** @type {RegExpMatchArray} */ (svg.match(/ d="([^"]*)"/))[1];
    for (const [, x, y, width] of path.matchAll(/M(\d+) (\d+)h(\d+)v1h-\d+z/g)) {
        for (let col = Number(x); col < Number(x) + Number(width); col += 1) grid[Number(y)][col] = true;
    }
    return grid;
}

/** A finder pattern: dark 7 × 7 ring, light ring, dark 3 × 3 centre. */
function hasFinder(/** @type {boolean[][]} */ grid, /** @type {number} */ top, /** @type {number} */ left) {
    for (let r = 0; r < 7; r += 1) {
        for (let c = 0; c < 7; c += 1) {
            const ring = Math.max(Math.abs(r - 3), Math.abs(c - 3));
            if (grid[top + r][left + c] !== (ring !== 2)) return false;
        }
    }
    return true;
}

test('the strongest correction that holds the link is chosen; longer links fail the build', () => {
    const cases = [[1, 'H'], [34, 'H'], [35, 'Q'], [46, 'Q'], [47, 'M'], [62, 'M'], [63, 'L'], [78, 'L']];
    for (const [bytes, level] of cases) assert.equal(supportQr('x'.repeat(bytes)).level, level, String(bytes));
    // Bytes, not characters: six two-byte letters make 12 bytes.
    assert.equal(supportQr(`https://t.example/${'ж'.repeat(8)}`).level, 'H');
    assert.equal(supportQr(`https://t.example/${'ж'.repeat(9)}`).level, 'Q');
    assert.throws(() => supportQr('x'.repeat(79)), /79 bytes.*at most 78/);
});

test('the picture draws the code: 33 modules square in one fill, finders in three corners', () => {
    const { svg, modules } = supportQr(__DEPLOYMENT__.supportLink);
    // A white square with two light modules around the code, so it scans on a dark card too.
    assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="-2 -2 37 37" shape-rendering="crispEdges"><rect x="-2" y="-2" width="37" height="37" fill="#fff"\/><path fill="#34232b" d="[^"]+"\/><\/svg>\n$/);
    assert.equal(QR_FILL, '#34232b');
    const drawn = drawnModules(svg);
    assert.deepEqual(drawn, modules);
    assert.ok(hasFinder(drawn, 0, 0) && hasFinder(drawn, 0, 26) && hasFinder(drawn, 26, 0));
    assert.ok(!hasFinder(drawn, 26, 26));
    // Timing pattern between the top finders alternates, starting dark.
    for (let col = 8; col <= 24; col += 1) assert.equal(drawn[6][col], col % 2 === 0, `timing ${col}`);
});
