// The support chat's QR picture, drawn at build time from the deployment's support link: version 4
// (33 × 33 modules) in byte mode at the strongest error correction that holds the link.
import QRCode from 'qrcode';

export const QR_VERSION = 4;
export const QR_SIZE = 33;
export const QR_FILL = '#34232b';
/** Bytes a version-4 code holds in byte mode, strongest correction first. */
export const QR_CAPACITY = [['H', 34], ['Q', 46], ['M', 62], ['L', 78]];

/**
 * @param {string} link
 * @returns {{ svg: string, level: string, modules: boolean[][] }}
 */
export function supportQr(link) {
    const bytes = Buffer.byteLength(link, 'utf8');
    const entry = QR_CAPACITY.find(([, capacity]) => bytes <= capacity);
    if (!entry) {
        throw new Error(`support link is ${bytes} bytes; the ${QR_SIZE} × ${QR_SIZE} QR picture holds at most ${QR_CAPACITY.at(-1)?.[1]}`);
    }
    const [level] = entry;
    const code = QRCode.create([{ data: link, mode: 'byte' }], { version: QR_VERSION, errorCorrectionLevel: level });
    const { size } = code.modules;
    if (size !== QR_SIZE) throw new Error(`QR code came out ${size} modules wide`);
    const modules = Array.from({ length: size }, (_, row) => Array.from({ length: size }, (_, col) => Boolean(code.modules.get(row, col))));
    return { svg: drawModules(modules), level, modules };
}

/** Light modules around the code, so that it scans on any background; at 148 px each is 4 px. */
export const QR_MARGIN = 2;

/**
 * One path of horizontal runs on a white square that includes the quiet zone.
 * @param {boolean[][]} modules
 */
function drawModules(modules) {
    const size = modules.length;
    let path = '';
    for (let row = 0; row < size; row += 1) {
        for (let col = 0; col < size;) {
            if (!modules[row][col]) {
                col += 1;
                continue;
            }
            const start = col;
            while (col < size && modules[row][col]) col += 1;
            path += `M${start} ${row}h${col - start}v1h-${col - start}z`;
        }
    }
    const side = size + 2 * QR_MARGIN;
    return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-${QR_MARGIN} -${QR_MARGIN} ${side} ${side}" shape-rendering="crispEdges">` +
        `<rect x="-${QR_MARGIN}" y="-${QR_MARGIN}" width="${side}" height="${side}" fill="#fff"/>` +
        `<path fill="${QR_FILL}" d="${path}"/></svg>\n`;
}
