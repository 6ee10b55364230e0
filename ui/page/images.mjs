// Draws the page's images (logos, banner, flags) from simple shapes and writes
// them as PNG, so the build needs no image tools and nothing is copied in.
// Shapes are coverage functions (x, y) -> inside; each pixel is sampled 4 x 4
// times, which smooths every edge the same way.
import { deflateSync } from 'node:zlib';

const SAMPLES = 4;

function parseColor(hex, alpha = 1) {
  const v = parseInt(hex.slice(1), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255, alpha];
}

export class Canvas {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.rgba = new Float64Array(width * height * 4);
  }

  // Paints a shape given by `inside` (in pixel coordinates) with `color`, over
  // the box (x0, y0)-(x1, y1), which bounds the shape.
  fill(inside, color, box = [0, 0, this.width, this.height]) {
    const [r, g, b, a] = typeof color === 'string' ? parseColor(color) : color;
    const x0 = Math.max(0, Math.floor(box[0])), y0 = Math.max(0, Math.floor(box[1]));
    const x1 = Math.min(this.width, Math.ceil(box[2])), y1 = Math.min(this.height, Math.ceil(box[3]));
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        let hits = 0;
        for (let sy = 0; sy < SAMPLES; sy++) {
          for (let sx = 0; sx < SAMPLES; sx++) {
            if (inside(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES)) hits++;
          }
        }
        if (hits) this.blend(x, y, [r, g, b], a * hits / (SAMPLES * SAMPLES));
      }
    }
  }

  blend(x, y, [r, g, b], alpha) {
    const i = (y * this.width + x) * 4;
    const da = this.rgba[i + 3];
    const outA = alpha + da * (1 - alpha);
    if (outA === 0) return;
    for (const [k, c] of [[0, r], [1, g], [2, b]]) {
      this.rgba[i + k] = (c * alpha + this.rgba[i + k] * da * (1 - alpha)) / outA;
    }
    this.rgba[i + 3] = outA;
  }

  rect(x, y, w, h, color) {
    this.fill(() => true, color, [x, y, x + w, y + h]);
  }

  circle(cx, cy, radius, color) {
    this.fill((x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius, color,
      [cx - radius, cy - radius, cx + radius, cy + radius]);
  }

  ring(cx, cy, outer, inner, color) {
    this.fill((x, y) => {
      const d = (x - cx) ** 2 + (y - cy) ** 2;
      return d <= outer * outer && d >= inner * inner;
    }, color, [cx - outer, cy - outer, cx + outer, cy + outer]);
  }

  polygon(points, color) {
    const xs = points.map(p => p[0]), ys = points.map(p => p[1]);
    this.fill((x, y) => insidePolygon(points, x, y), color,
      [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)]);
  }

  // A straight band of the given width from (ax, ay) to (bx, by), clipped to `clip`.
  band(ax, ay, bx, by, width, color, clip = () => true) {
    const dx = bx - ax, dy = by - ay, length = Math.hypot(dx, dy);
    this.fill((x, y) => Math.abs((x - ax) * dy - (y - ay) * dx) / length <= width / 2 && clip(x, y), color);
  }

  png() {
    const raw = Buffer.alloc((this.width * 4 + 1) * this.height);
    for (let y = 0; y < this.height; y++) {
      const row = y * (this.width * 4 + 1);
      raw[row] = 0;
      for (let x = 0; x < this.width; x++) {
        const i = (y * this.width + x) * 4;
        for (let k = 0; k < 3; k++) raw[row + 1 + x * 4 + k] = Math.round(this.rgba[i + k]);
        raw[row + 1 + x * 4 + 3] = Math.round(this.rgba[i + 3] * 255);
      }
    }
    const header = Buffer.alloc(13);
    header.writeUInt32BE(this.width, 0);
    header.writeUInt32BE(this.height, 4);
    header.set([8, 6, 0, 0, 0], 8);  // 8-bit RGBA, no interlace
    return Buffer.concat([
      Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
      chunk('IHDR', header), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
    ]);
  }
}

function insidePolygon(points, x, y) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i], [xj, yj] = points[j];
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// The mark: three relay points joined into a path, on a round badge.
function drawLogo(size, badge, light, accent) {
  const c = new Canvas(size, size);
  const s = size / 96;
  c.circle(48 * s, 48 * s, 46 * s, badge);
  const points = [[28, 64], [48, 30], [68, 58]].map(([x, y]) => [x * s, y * s]);
  for (let i = 0; i + 1 < points.length; i++) {
    const [a, b] = [points[i], points[i + 1]];
    c.band(a[0], a[1], b[0], b[1], 7 * s, light, (x, y) =>
      x >= Math.min(a[0], b[0]) - 1 && x <= Math.max(a[0], b[0]) + 1);
  }
  points.forEach(([x, y], i) => c.circle(x, y, (i === 1 ? 10 : 8.5) * s, i === 1 ? accent : light));
  return c.png();
}

// The sponsor slot's default picture: calm waves under a soft sky, no text.
function drawBanner() {
  const w = 936, h = 120;
  const c = new Canvas(w, h);
  for (let y = 0; y < h; y++) {
    const t = y / h;
    c.rect(0, y, w, 1, [Math.round(224 - 40 * t), Math.round(242 - 20 * t), Math.round(241 - 8 * t), 1]);
  }
  const waves = [['#0e7490', 0.35, 70, 14, 0.010], ['#14b8a6', 0.45, 84, 12, 0.014], ['#0f766e', 0.9, 100, 9, 0.018]];
  for (const [color, alpha, base, amp, freq] of waves) {
    c.fill((x, y) => y > base + amp * Math.sin(x * freq + base), parseColor(color, alpha));
  }
  for (let i = 0; i < 9; i++) c.circle(560 + i * 40, 34 + 10 * Math.sin(i), 3 + (i % 3), [255, 255, 255, 0.8]);
  return c.png();
}

// Flags are drawn at twice their shown size so that they stay sharp when the
// page is scaled by 2.
const FLAG_W = 64, FLAG_H = 48;
export const FLAG_ORDER = ['CA', 'DE', 'ES', 'GB', 'IN', 'JP', 'NL', 'SG', 'US'];

function stripes(c, ox, colors, vertical = false) {
  colors.forEach(([color, from, to]) => {
    if (vertical) c.rect(ox + from * FLAG_W, 0, (to - from) * FLAG_W, FLAG_H, color);
    else c.rect(ox, from * FLAG_H, FLAG_W, (to - from) * FLAG_H, color);
  });
}

const FLAGS = {
  CA(c, ox) {
    stripes(c, ox, [['#d52b1e', 0, 0.25], ['#ffffff', 0.25, 0.75], ['#d52b1e', 0.75, 1]], true);
    const leaf = [[0, -1], [0.12, -0.75], [0.3, -0.82], [0.25, -0.45], [0.5, -0.55], [0.45, -0.35], [0.8, -0.45],
      [0.7, -0.2], [0.85, -0.1], [0.5, 0.15], [0.55, 0.35], [0.08, 0.3], [0.06, 0.8], [-0.06, 0.8], [-0.08, 0.3],
      [-0.55, 0.35], [-0.5, 0.15], [-0.85, -0.1], [-0.7, -0.2], [-0.8, -0.45], [-0.45, -0.35], [-0.5, -0.55],
      [-0.25, -0.45], [-0.3, -0.82], [-0.12, -0.75]];
    c.polygon(leaf.map(([x, y]) => [ox + 32 + x * 15, 25 + y * 15]), '#d52b1e');
  },
  DE(c, ox) { stripes(c, ox, [['#000000', 0, 1 / 3], ['#dd0000', 1 / 3, 2 / 3], ['#ffce00', 2 / 3, 1]]); },
  ES(c, ox) { stripes(c, ox, [['#aa151b', 0, 0.25], ['#f1bf00', 0.25, 0.75], ['#aa151b', 0.75, 1]]); },
  GB(c, ox) {
    c.rect(ox, 0, FLAG_W, FLAG_H, '#012169');
    const clip = x => x >= ox && x < ox + FLAG_W;
    c.band(ox, 0, ox + FLAG_W, FLAG_H, 10, '#ffffff', clip);
    c.band(ox + FLAG_W, 0, ox, FLAG_H, 10, '#ffffff', clip);
    c.band(ox, 0, ox + FLAG_W, FLAG_H, 4, '#c8102e', clip);
    c.band(ox + FLAG_W, 0, ox, FLAG_H, 4, '#c8102e', clip);
    const cx = ox + FLAG_W / 2, cy = FLAG_H / 2;
    c.rect(cx - 8, 0, 16, FLAG_H, '#ffffff');
    c.rect(ox, cy - 8, FLAG_W, 16, '#ffffff');
    c.rect(cx - 5, 0, 10, FLAG_H, '#c8102e');
    c.rect(ox, cy - 5, FLAG_W, 10, '#c8102e');
  },
  IN(c, ox) {
    stripes(c, ox, [['#ff9933', 0, 1 / 3], ['#ffffff', 1 / 3, 2 / 3], ['#138808', 2 / 3, 1]]);
    c.ring(ox + 32, 24, 6.5, 5, '#000080');
    for (let i = 0; i < 12; i++) {
      const a = (i / 12) * Math.PI;
      c.band(ox + 32 - 6 * Math.cos(a), 24 - 6 * Math.sin(a), ox + 32 + 6 * Math.cos(a), 24 + 6 * Math.sin(a), 0.8,
        '#000080', (x, y) => (x - ox - 32) ** 2 + (y - 24) ** 2 < 36);
    }
  },
  JP(c, ox) { c.rect(ox, 0, FLAG_W, FLAG_H, '#ffffff'); c.circle(ox + 32, 24, 14, '#bc002d'); },
  NL(c, ox) { stripes(c, ox, [['#ae1c28', 0, 1 / 3], ['#ffffff', 1 / 3, 2 / 3], ['#21468b', 2 / 3, 1]]); },
  SG(c, ox) {
    stripes(c, ox, [['#ef3340', 0, 0.5], ['#ffffff', 0.5, 1]]);
    c.fill((x, y) => (x - ox - 16) ** 2 + (y - 12) ** 2 <= 81 && (x - ox - 20) ** 2 + (y - 12) ** 2 > 72, '#ffffff',
      [ox, 0, ox + 32, 24]);
    for (let i = 0; i < 5; i++) {
      const a = -Math.PI / 2 + (i * 2 * Math.PI) / 5;
      c.circle(ox + 24 + 4.5 * Math.cos(a), 12 + 4.5 * Math.sin(a), 1.4, '#ffffff');
    }
  },
  US(c, ox) {
    for (let i = 0; i < 13; i++) c.rect(ox, (i * FLAG_H) / 13, FLAG_W, FLAG_H / 13 + 0.01, i % 2 ? '#ffffff' : '#b22234');
    c.rect(ox, 0, FLAG_W * 0.4, (FLAG_H * 7) / 13, '#3c3b6e');
    for (let row = 0; row < 5; row++) {
      for (let col = 0; col < 6 - (row % 2); col++) {
        c.circle(ox + 2.6 + col * 4.4 + (row % 2) * 2.2, 3 + row * 4.9, 1, '#ffffff');
      }
    }
  },
};

function drawFlagSprite() {
  const c = new Canvas(FLAG_W * FLAG_ORDER.length, FLAG_H);
  FLAG_ORDER.forEach((code, i) => FLAGS[code](c, i * FLAG_W));
  return c.png();
}

// A region without a flag of its own: a globe.
function drawUnknownFlag(size) {
  const c = new Canvas(size, size);
  const s = size / 64, r = 26 * s, cx = 32 * s, cy = 32 * s;
  c.circle(cx, cy, r, '#94a3b8');
  const inGlobe = (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= (r - 1.5 * s) ** 2;
  const line = 2.2 * s;
  c.fill((x, y) => inGlobe(x, y) && Math.abs(y - cy) < line / 2, '#f1f5f9');
  c.fill((x, y) => inGlobe(x, y) && Math.abs(x - cx) < line / 2, '#f1f5f9');
  for (const dy of [-13, 13]) c.fill((x, y) => inGlobe(x, y) && Math.abs(y - cy - dy * s) < line / 2, '#f1f5f9');
  c.fill((x, y) => {
    const d = Math.hypot((x - cx) / 0.5, y - cy);
    return inGlobe(x, y) && Math.abs(d - r + 1.5 * s) < line / 1.2;
  }, '#f1f5f9');
  return c.png();
}

export const IMAGE_FILES = ['banner.png', 'logo.png', 'logo-bw.png', 'flags32.png', 'flag_unknown_32.png', 'flag_unknown_64.png'];

export function drawImages() {
  return {
    'banner.png': drawBanner(),
    'logo.png': drawLogo(96, '#0f766e', '#ffffff', '#5eead4'),
    'logo-bw.png': drawLogo(96, '#64748b', '#f1f5f9', '#cbd5e1'),
    'flags32.png': drawFlagSprite(),
    'flag_unknown_32.png': drawUnknownFlag(32),
    'flag_unknown_64.png': drawUnknownFlag(64),
  };
}
