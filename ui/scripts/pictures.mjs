// Draws the mascot and application pictures as SVG into assets/src/ and rasterises them into
// assets/ at their shipped sizes. Run by hand after changing a drawing (`npm run pictures`); it needs
// rsvg-convert (Debian librsvg2-bin). The PNGs are committed so that builds need neither.
import { writeFileSync, mkdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const sources = join(root, 'assets', 'src');
const output = join(root, 'assets');

const C = {
    ink: '#34232b', body: '#f4a57b', belly: '#ffe6cf', cheek: '#e9806e', earIn: '#f9c7ab', plum: '#4b2735',
    green: '#587053', leaf: '#7c9168', cream: '#fff9f0', grey: '#b9aca4', sky: '#e6eddb', peach: '#fbe7d8',
    rose: '#f6e2e1', mouth: '#9b3f45', white: '#ffffff', gold: '#f2c14e',
};
const line = (width = 6, color = C.ink) =>
    `stroke="${color}" stroke-width="${width}" stroke-linejoin="round" stroke-linecap="round"`;

/** Eyes in the head's own coordinates (centre of the head at 0,0). */
function eyes(kind) {
    const at = [-26, 26];
    switch (kind) {
        case 'happy':
            return at.map((x) => `<path d="M ${x - 11} -8 Q ${x} -22 ${x + 11} -8" fill="none" ${line(6)}/>`).join('');
        case 'closed':
            return at.map((x) => `<path d="M ${x - 11} -14 Q ${x} -4 ${x + 11} -14" fill="none" ${line(6)}/>`).join('');
        case 'worried':
            return at.map((x, i) =>
                `<circle cx="${x}" cy="-10" r="8.5" fill="${C.ink}"/><circle cx="${x + 2.5}" cy="-13" r="2.8" fill="${C.white}"/>` +
                `<path d="M ${x - 11} ${i ? -32 : -26} L ${x + 11} ${i ? -26 : -32}" fill="none" ${line(5)}/>`).join('');
        case 'up':
            return at.map((x) =>
                `<circle cx="${x}" cy="-12" r="9" fill="${C.ink}"/><circle cx="${x + 3}" cy="-17" r="3.2" fill="${C.white}"/>`).join('');
        default:
            return at.map((x) =>
                `<circle cx="${x}" cy="-10" r="9" fill="${C.ink}"/><circle cx="${x + 3}" cy="-13" r="3.2" fill="${C.white}"/>`).join('');
    }
}

function mouth(kind) {
    switch (kind) {
        case 'open':
            return `<path d="M -13 8 Q 0 30 13 8 Z" fill="${C.mouth}" ${line(5)}/>`;
        case 'flat':
            return `<path d="M -9 14 Q -4 10 0 14 Q 4 18 9 14" fill="none" ${line(5)}/>`;
        case 'o':
            return `<ellipse cx="0" cy="14" rx="5" ry="6" fill="${C.mouth}" ${line(4)}/>`;
        case 'small':
            return `<path d="M -6 12 Q 0 16 6 12" fill="none" ${line(5)}/>`;
        default:
            return `<path d="M -11 9 Q 0 20 11 9" fill="none" ${line(5)}/>`;
    }
}

/** The outer edge of one ear (s = -1 left, 1 right) in the head's coordinates. */
const earEdge = (s) => `M ${s * 40} -46 Q ${s * 66} -112 ${s * 74} -104 Q ${s * 84} -92 ${s * 70} -28 Z`;

/** The head: round, with two soft pointed ears; (0,0) is its centre. */
function head({ eye = 'open', mouthKind = 'smile', blush = true } = {}) {
    const ear = (s) =>
        `<path d="${earEdge(s)}" fill="${C.body}" ${line(6)}/>` +
        `<path d="M ${s * 50} -50 Q ${s * 64} -88 ${s * 69} -86 Q ${s * 74} -78 ${s * 66} -44 Z" fill="${C.earIn}"/>`;
    return ear(-1) + ear(1) +
        `<ellipse cx="0" cy="0" rx="76" ry="64" fill="${C.body}" ${line(6)}/>` +
        (blush ? `<ellipse cx="-48" cy="12" rx="11" ry="7" fill="${C.cheek}" opacity="0.55"/>` +
            `<ellipse cx="48" cy="12" rx="11" ry="7" fill="${C.cheek}" opacity="0.55"/>` : '') +
        eyes(eye) + `<ellipse cx="0" cy="2" rx="6" ry="4.5" fill="${C.ink}"/>` + mouth(mouthKind);
}

/**
 * The whole mascot: a round body under the head, small arms and feet. (0,0) is the body's centre;
 * it spans about -170..+92 vertically.
 */
function mascot({ eye, mouthKind, arms = 'down', stride = false } = {}) {
    const arm = (s) => {
        const raised = arms === 'up' || (arms === 'wave' && s > 0);
        const [x, y, turn] = raised ? [s * 66, -14, s * 40] : [s * 56, 22, s * -18];
        return `<ellipse cx="${x}" cy="${y}" rx="13" ry="26" transform="rotate(${turn} ${x} ${y})" fill="${C.body}" ${line(6)}/>`;
    };
    const feet = stride
        ? `<ellipse cx="-34" cy="78" rx="22" ry="12" transform="rotate(-14 -34 78)" fill="${C.body}" ${line(6)}/>` +
          `<ellipse cx="34" cy="70" rx="22" ry="12" transform="rotate(18 34 70)" fill="${C.body}" ${line(6)}/>`
        : `<ellipse cx="-28" cy="76" rx="22" ry="12" fill="${C.body}" ${line(6)}/>` +
          `<ellipse cx="28" cy="76" rx="22" ry="12" fill="${C.body}" ${line(6)}/>`;
    return feet + arm(-1) + arm(1) +
        `<ellipse cx="0" cy="24" rx="58" ry="56" fill="${C.body}" ${line(6)}/>` +
        `<ellipse cx="0" cy="36" rx="36" ry="34" fill="${C.belly}"/>` +
        `<g transform="translate(0 -62) scale(0.9)">${head({ eye, mouthKind })}</g>`;
}

const shadow = (cx, cy, rx) => `<ellipse cx="${cx}" cy="${cy}" rx="${rx}" ry="${rx / 7}" fill="${C.ink}" opacity="0.12"/>`;

function svg(size, body, view = size) {
    return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${view} ${view}">${body}</svg>\n`;
}

/** A five-pointed star centred at (x,y). */
function star(x, y, r, fill) {
    const points = [];
    for (let i = 0; i < 10; i++) {
        const radius = i % 2 ? r * 0.45 : r;
        const angle = -Math.PI / 2 + (i * Math.PI) / 5;
        points.push(`${(x + radius * Math.cos(angle)).toFixed(1)},${(y + radius * Math.sin(angle)).toFixed(1)}`);
    }
    return `<polygon points="${points.join(' ')}" fill="${fill}" ${line(3)}/>`;
}

/** An arc of the circle (cx,cy,r) from angle a to b (degrees, clockwise) with an arrow head at b. */
function arrowArc(cx, cy, r, a, b, color) {
    const point = (deg) => [cx + r * Math.cos((deg * Math.PI) / 180), cy + r * Math.sin((deg * Math.PI) / 180)];
    const [x1, y1] = point(a);
    const [x2, y2] = point(b);
    const tangent = ((b + 90) * Math.PI) / 180;
    const normal = (b * Math.PI) / 180;
    const tip = [x2 + 14 * Math.cos(tangent), y2 + 14 * Math.sin(tangent)];
    const left = [x2 + 12 * Math.cos(normal), y2 + 12 * Math.sin(normal)];
    const right = [x2 - 12 * Math.cos(normal), y2 - 12 * Math.sin(normal)];
    const f = (p) => p.map((v) => v.toFixed(1)).join(' ');
    return `<path d="M ${f([x1, y1])} A ${r} ${r} 0 0 1 ${f([x2, y2])}" fill="none" ${line(9, color)}/>` +
        `<path d="M ${f(left)} L ${f(tip)} L ${f(right)} Z" fill="${color}" ${line(5, color)}/>`;
}

const zee = (x, y, s) => `<path d="M ${x} ${y} h ${s} l ${-s} ${s} h ${s}" fill="none" ${line(s / 4, C.plum)}/>`;

const drawings = {
    'app-icon': svg(176, `<rect x="4" y="4" width="168" height="168" rx="40" fill="${C.plum}"/>` +
        `<circle cx="88" cy="96" r="62" fill="${C.peach}" opacity="0.12"/>` +
        `<g transform="translate(88 108) scale(0.68)">${head({ eye: 'open', mouthKind: 'smile' })}</g>`),

    connected: svg(256, shadow(128, 236, 62) +
        `<g transform="translate(128 156) scale(0.8)">${mascot({ eye: 'happy', mouthKind: 'open', arms: 'wave' })}</g>` +
        `<g transform="translate(206 70)"><path d="M 0 -30 L 26 -20 Q 26 18 0 32 Q -26 18 -26 -20 Z" fill="${C.green}" ${line(6)}/>` +
        `<path d="M -11 1 L -2 10 L 13 -8" fill="none" ${line(7, C.white)}/></g>`),

    connecting: svg(256, shadow(128, 236, 62) +
        `<g transform="translate(128 156) scale(0.8)">${mascot({ eye: 'up', mouthKind: 'small' })}</g>` +
        `<circle cx="190" cy="74" r="9" fill="${C.plum}" opacity="0.35"/>` +
        `<circle cx="212" cy="88" r="9" fill="${C.plum}" opacity="0.65"/>` +
        `<circle cx="226" cy="110" r="9" fill="${C.plum}"/>`),

    reconnecting: svg(256, arrowArc(128, 132, 112, 200, 290, C.leaf) + arrowArc(128, 132, 112, 20, 110, C.leaf) +
        shadow(128, 236, 66) +
        `<g transform="translate(128 158) scale(0.74)">${mascot({ eye: 'open', mouthKind: 'o' })}</g>`),

    offline: svg(256, shadow(128, 236, 62) +
        `<g transform="translate(128 156) scale(0.8)">${mascot({ eye: 'worried', mouthKind: 'flat' })}</g>` +
        `<g transform="translate(214 140)"><path d="M -30 14 Q -42 14 -40 2 Q -38 -10 -24 -8 Q -20 -26 -2 -24 Q 14 -24 16 -8 Q 32 -10 32 4 Q 32 14 20 14 Z" fill="${C.white}" ${line(5)}/>` +
        `<path d="M -26 -28 L 22 22" fill="none" ${line(6, C.plum)}/></g>`),

    success: svg(256, star(44, 58, 16, C.gold) + star(214, 44, 13, C.gold) + star(222, 150, 10, C.gold) +
        `<rect x="58" y="120" width="12" height="6" rx="2" transform="rotate(-30 64 123)" fill="${C.leaf}"/>` +
        `<rect x="196" y="100" width="12" height="6" rx="2" transform="rotate(40 202 103)" fill="${C.cheek}"/>` +
        `<rect x="30" y="150" width="12" height="6" rx="2" transform="rotate(20 36 153)" fill="${C.plum}"/>` +
        `<circle cx="176" cy="24" r="5" fill="${C.cheek}"/><circle cx="84" cy="22" r="5" fill="${C.leaf}"/>` +
        shadow(128, 236, 62) +
        `<g transform="translate(128 156) scale(0.8)">${mascot({ eye: 'happy', mouthKind: 'open', arms: 'up' })}</g>`),

    'happy-head': svg(256, `<g transform="translate(128 160) scale(1.1)">${head({ eye: 'happy', mouthKind: 'open' })}</g>`),

    'sleeping-head': svg(256, `<g transform="translate(118 164) scale(1.05)">${head({ eye: 'closed', mouthKind: 'small' })}</g>` +
        zee(200, 60, 24) + zee(228, 34, 15)),

    'smart-routing': svg(256, shadow(128, 238, 96) +
        `<rect x="186" y="66" width="12" height="170" rx="4" fill="${C.grey}" ${line(5)}/>` +
        `<path d="M 150 60 H 232 L 246 76 L 232 92 H 150 Z" fill="${C.green}" ${line(5)}/>` +
        `<path d="M 236 104 H 156 L 142 120 L 156 136 H 236 Z" fill="${C.plum}" ${line(5)}/>` +
        `<path d="M 180 76 H 216 M 206 68 L 216 76 L 206 84" fill="none" ${line(5, C.white)}/>` +
        `<path d="M 210 120 H 172 M 182 112 L 172 120 L 182 128" fill="none" ${line(5, C.white)}/>` +
        `<g transform="translate(94 160) scale(0.76)">${mascot({ eye: 'up', mouthKind: 'smile', arms: 'wave' })}</g>`),

    walking: svg(352, shadow(176, 326, 104) +
        `<path d="M 40 300 H 90 M 24 270 H 62 M 280 292 H 320" fill="none" ${line(6, C.grey)}/>` +
        `<g transform="translate(176 214) scale(1.1) rotate(-5)">` +
        `<rect x="-84" y="-20" width="44" height="64" rx="14" fill="${C.leaf}" ${line(6)}/>` +
        `<rect x="-78" y="6" width="30" height="18" rx="6" fill="${C.green}" ${line(4)}/>` +
        `${mascot({ eye: 'open', mouthKind: 'smile', arms: 'wave', stride: true })}` +
        `</g>`),
};

const sizes = { 'app-icon': 176, walking: 352 };

mkdirSync(sources, { recursive: true });
for (const [name, text] of Object.entries(drawings)) {
    const source = join(sources, `${name}.svg`);
    writeFileSync(source, text);
    const size = sizes[name] ?? 256;
    execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), '-o', join(output, `${name}.png`), source]);
}

// The windows' own icon: the application icon drawn small, shipped as raw pixels, never served.
execFileSync('rsvg-convert', ['-w', '32', '-h', '32', '-o', join(output, 'window-icon.png'), join(sources, 'app-icon.svg')]);

// Tray pictures: the head's silhouette, black for light taskbars and white for dark ones, one drawing
// per colour and state word, rasterised at the four icon sizes the tray picks by scale factor.
const tray = join(output, 'tray');
const traySources = join(tray, 'src');
const trayWord = {
    // A luminance mask per word: white keeps the colour, black clears it, grey lets it through in part.
    off: () => trayBand(),
    connecting: () => trayBand() + traySilhouette('fill="#737373"'),
    on: () => traySilhouette('fill="white" stroke="white" stroke-width="36" stroke-linejoin="round"'),
    attention: () => trayBand() + '<circle cx="64" cy="-64" r="40" fill="black"/><circle cx="64" cy="-64" r="26" fill="white"/>',
};

/** The head and ears as plain shapes, centred in a 200-unit square. */
function traySilhouette(paint) {
    return `<g transform="translate(0 14) scale(0.85)" ${paint}>` +
        `<path d="${earEdge(-1)}"/><path d="${earEdge(1)}"/><ellipse cx="0" cy="0" rx="76" ry="64"/></g>`;
}

/** The outline: a band just outside the silhouette, so every word has the same outer edge. */
function trayBand() {
    return traySilhouette('fill="white" stroke="white" stroke-width="36" stroke-linejoin="round"') +
        traySilhouette('fill="black"');
}

mkdirSync(traySources, { recursive: true });
for (const [colour, paint] of Object.entries({ black: '#000000', white: '#ffffff' })) {
    for (const [word, mask] of Object.entries(trayWord)) {
        const name = `${colour}-${word}`;
        const source = join(traySources, `${name}.svg`);
        writeFileSync(source, `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="-100 -100 200 200">` +
            `<mask id="m" maskUnits="userSpaceOnUse" x="-100" y="-100" width="200" height="200">${mask()}</mask>` +
            `<rect x="-100" y="-100" width="200" height="200" fill="${paint}" mask="url(#m)"/></svg>\n`);
        for (const size of [16, 20, 24, 32]) {
            execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), '-o', join(tray, `${name}-${size}.png`), source]);
        }
    }
}
