// Reading a QR code from pictures: scaled down first (large photos and 4K screens decode slowly and
// no better), then decoded as they are and inverted (white-on-dark codes). The decoder is a chunk
// of its own, loaded on first use.
export const MAX_SIDE = 1600;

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

// An image file or a pasted picture; null when it holds no code or is no picture.
export async function decodeBlob(blob: Blob): Promise<string | null> {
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
