// Reading a QR code from pictures: scaled down first (large photos and 4K screens decode slowly and
// no better), then decoded as they are and inverted (white-on-dark codes). The decoder is a chunk
// of its own, loaded on first use.
export const MAX_SIDE = 1600;

// A file is decoded at full size before it can be scaled, four bytes a pixel: its header is read
// first and a picture above this many pixels refused (50 million take 200 MB decoded).
export const MAX_PIXELS = 50_000_000;

// A picture refused before decoding for its size.
export class PictureTooLarge extends Error {
  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    super(`picture of ${width} × ${height} pixels is too large`);
    this.name = 'PictureTooLarge';
  }
}

export interface PictureSize {
  width: number;
  height: number;
}

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

function startsWith(b: Uint8Array, prefix: number[] | string, at = 0): boolean {
  const p = typeof prefix === 'string' ? Array.from(prefix, (c) => c.charCodeAt(0)) : prefix;
  if (b.length < at + p.length) return false;
  return p.every((v, i) => b[at + i] === v);
}

// JPEG: the first start-of-frame marker, found by walking the segments.
function jpegSize(b: Uint8Array, v: DataView): PictureSize | null {
  let at = 2;
  while (at + 4 <= b.length) {
    if (b[at] !== 0xff) return null;
    const marker = b[at + 1];
    // Fill bytes, and the markers that stand alone.
    if (marker === 0xff) {
      at += 1;
      continue;
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    const length = v.getUint16(at + 2);
    if (length < 2) return null;
    const frame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (frame) {
      if (at + 9 > b.length) return null;
      return { width: v.getUint16(at + 7), height: v.getUint16(at + 5) };
    }
    at += 2 + length;
  }
  return null;
}

// The pixel size a picture's header states (PNG, GIF, JPEG, WebP, BMP); null for anything else or
// a header cut short.
export function pictureSize(b: Uint8Array): PictureSize | null {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  if (startsWith(b, PNG_SIGNATURE)) {
    if (b.length < 24 || !startsWith(b, 'IHDR', 12)) return null;
    return { width: v.getUint32(16), height: v.getUint32(20) };
  }
  if (startsWith(b, 'GIF87a') || startsWith(b, 'GIF89a')) {
    if (b.length < 10) return null;
    return { width: v.getUint16(6, true), height: v.getUint16(8, true) };
  }
  if (startsWith(b, [0xff, 0xd8])) return jpegSize(b, v);
  if (startsWith(b, 'RIFF') && startsWith(b, 'WEBP', 8)) {
    if (startsWith(b, 'VP8X', 12) && b.length >= 30) {
      const w = b[24] | (b[25] << 8) | (b[26] << 16);
      const h = b[27] | (b[28] << 8) | (b[29] << 16);
      return { width: w + 1, height: h + 1 };
    }
    if (startsWith(b, 'VP8L', 12) && b.length >= 25 && b[20] === 0x2f) {
      const bits = v.getUint32(21, true);
      return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
    }
    if (startsWith(b, 'VP8 ', 12) && b.length >= 30 && startsWith(b, [0x9d, 0x01, 0x2a], 23)) {
      return { width: v.getUint16(26, true) & 0x3fff, height: v.getUint16(28, true) & 0x3fff };
    }
    return null;
  }
  if (startsWith(b, 'BM')) {
    if (b.length < 26) return null;
    // An old OS/2 header holds 16-bit sizes; a negative height is a picture stored top down.
    if (v.getUint32(14, true) === 12) return { width: v.getUint16(18, true), height: v.getUint16(20, true) };
    return { width: Math.abs(v.getInt32(18, true)), height: Math.abs(v.getInt32(22, true)) };
  }
  return null;
}

// The size a picture is drawn at: its longer side at most `max`, the ratio kept, never enlarged.
export function fitWithin(width: number, height: number, max: number = MAX_SIDE): { width: number; height: number } {
  const longer = Math.max(width, height);
  if (longer <= max || longer <= 0) return { width: Math.max(1, Math.round(width)), height: Math.max(1, Math.round(height)) };
  const k = max / longer;
  return { width: Math.max(1, Math.round(width * k)), height: Math.max(1, Math.round(height * k)) };
}

type Drawable = CanvasImageSource & ({ width: number; height: number } | { videoWidth: number; videoHeight: number });

function sizeOf(src: Drawable): { width: number; height: number } {
  if ('videoWidth' in src) return { width: src.videoWidth, height: src.videoHeight };
  return { width: src.width, height: src.height };
}

// The text of the first code found in the picture, or null.
export async function decodeDrawable(src: Drawable): Promise<string | null> {
  const natural = sizeOf(src);
  if (!natural.width || !natural.height) return null;
  const { width, height } = fitWithin(natural.width, natural.height);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) return null;
  // A transparent picture reads as dark on black otherwise.
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, width, height);
  ctx.drawImage(src, 0, 0, width, height);
  const pixels = ctx.getImageData(0, 0, width, height);
  const { default: jsQR } = await import('jsqr');
  const code = jsQR(pixels.data, width, height, { inversionAttempts: 'attemptBoth' });
  return code ? code.data : null;
}

// An image file or a pasted picture; null when it holds no code or is no picture the header reader
// knows. Rejects with PictureTooLarge, before decoding, a picture above MAX_PIXELS.
export async function decodeBlob(blob: Blob): Promise<string | null> {
  const size = pictureSize(new Uint8Array(await blob.arrayBuffer()));
  if (size === null) return null;
  if (size.width * size.height > MAX_PIXELS) throw new PictureTooLarge(size.width, size.height);
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(blob);
  } catch {
    return null;
  }
  try {
    return await decodeDrawable(bitmap);
  } finally {
    bitmap.close();
  }
}

export const SCREEN_SAMPLES = 6;
export const SCREEN_INTERVAL_MS = 250;

// Whether the view lets the page capture the screen.
export function screenCaptureOffered(): boolean {
  return typeof navigator !== 'undefined' && typeof navigator.mediaDevices?.getDisplayMedia === 'function';
}

// Looks for a code on a captured screen: a few frames apart, so that a window still being brought
// up is caught. Rejects when the user refuses the capture.
export async function decodeScreen(): Promise<string | null> {
  const stream = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: false });
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.srcObject = stream;
  try {
    await video.play();
    for (let i = 0; i < SCREEN_SAMPLES; i++) {
      if (i > 0) await new Promise((r) => setTimeout(r, SCREEN_INTERVAL_MS));
      const found = await decodeDrawable(video);
      if (found !== null) return found;
    }
    return null;
  } finally {
    for (const track of stream.getTracks()) track.stop();
    video.srcObject = null;
  }
}
