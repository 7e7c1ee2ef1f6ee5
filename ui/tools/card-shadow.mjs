// Writes src/assets/card-shadow.png, the nine-slice image that large boxes draw their light
// shadow from (see style.css): the two shadows of the framework's `shadow` class,
// 0 1px 3px 0 and 0 1px 2px -1px, each black at 10 %, around a box with 12 px corners, cut out
// where the box itself is, as a box shadow only shows outside its box.
//
//   node tools/card-shadow.mjs
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const RADIUS = 12; // the boxes' corner radius (rounded-xl)
const MARGIN = 4; // how far the shadows reach past the box
const CENTRE = 2; // the stretched middle of each edge
const SHADOWS = [
  { dy: 1, blur: 3, spread: 0, alpha: 0.1 },
  { dy: 1, blur: 2, spread: -1, alpha: 0.1 },
];
const FINE = 8; // sub-samples per pixel and axis

const BOX = 2 * RADIUS + CENTRE;
const SIZE = BOX + 2 * MARGIN;
const N = SIZE * FINE;

// Coverage of a rounded rectangle on the fine grid.
function shape(x0, y0, x1, y1, r) {
  const grid = new Float64Array(N * N);
  for (let j = 0; j < N; j += 1) {
    const py = (j + 0.5) / FINE;
    for (let i = 0; i < N; i += 1) {
      const px = (i + 0.5) / FINE;
      if (px < x0 || px > x1 || py < y0 || py > y1) continue;
      const cx = Math.min(Math.max(px, x0 + r), x1 - r);
      const cy = Math.min(Math.max(py, y0 + r), y1 - r);
      grid[j * N + i] = (px - cx) ** 2 + (py - cy) ** 2 <= r * r ? 1 : 0;
    }
  }
  return grid;
}

// A box shadow's blur is a Gaussian of half the blur radius as its standard deviation.
function blur(grid, sigma) {
  const s = sigma * FINE;
  const reach = Math.ceil(3 * s);
  const kernel = [];
  for (let k = -reach; k <= reach; k += 1) kernel.push(Math.exp(-(k * k) / (2 * s * s)));
  const total = kernel.reduce((a, b) => a + b, 0);
  const pass = (src, step, across) => {
    const out = new Float64Array(N * N);
    for (let a = 0; a < N; a += 1) {
      for (let b = 0; b < N; b += 1) {
        let sum = 0;
        for (let k = -reach; k <= reach; k += 1) {
          const at = b + k;
          if (at >= 0 && at < N) sum += kernel[k + reach] * src[a * across + at * step];
        }
        out[a * across + b * step] = sum / total;
      }
    }
    return out;
  };
  return pass(pass(grid, 1, N), N, 1);
}

// Average of each pixel's sub-samples.
function down(grid) {
  const out = new Float64Array(SIZE * SIZE);
  for (let j = 0; j < N; j += 1)
    for (let i = 0; i < N; i += 1) out[Math.floor(j / FINE) * SIZE + Math.floor(i / FINE)] += grid[j * N + i];
  return out.map((v) => v / (FINE * FINE));
}

function crc32(bytes) {
  let c = ~0;
  for (const byte of bytes) {
    c ^= byte;
    for (let k = 0; k < 8; k += 1) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function png(width, height, rgba) {
  const chunk = (kind, data) => {
    const body = Buffer.concat([Buffer.from(kind, 'ascii'), data]);
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA
  const rows = Buffer.alloc(height * (width * 4 + 1));
  for (let y = 0; y < height; y += 1) rgba.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export function cardShadow() {
  const lo = MARGIN;
  const hi = MARGIN + BOX;
  const box = down(shape(lo, lo, hi, hi, RADIUS));
  const clear = new Float64Array(SIZE * SIZE).fill(1); // share no shadow covers
  for (const { dy, blur: radius, spread, alpha } of SHADOWS) {
    const r = Math.max(0, RADIUS + spread);
    const cover = down(blur(shape(lo - spread, lo - spread + dy, hi + spread, hi + spread + dy, r), radius / 2));
    for (let p = 0; p < SIZE * SIZE; p += 1) clear[p] *= 1 - alpha * cover[p];
  }
  const rgba = Buffer.alloc(SIZE * SIZE * 4);
  for (let p = 0; p < SIZE * SIZE; p += 1) rgba[p * 4 + 3] = Math.round((1 - clear[p]) * (1 - box[p]) * 255);
  return png(SIZE, SIZE, rgba);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const out = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../src/assets/card-shadow.png');
  writeFileSync(out, cardShadow());
}
