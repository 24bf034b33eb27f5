import { afterEach, describe, expect, it, vi } from 'vitest';
import { MAX_PIXELS, PictureTooLarge, decodeBlob, pictureSize } from './qr';

const ascii = (s: string) => Array.from(s, (c) => c.charCodeAt(0));
const be16 = (n: number) => [(n >> 8) & 0xff, n & 0xff];
const be32 = (n: number) => [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
const le16 = (n: number) => [n & 0xff, (n >> 8) & 0xff];
const le24 = (n: number) => [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff];
const le32 = (n: number) => [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, (n >>> 24) & 0xff];

const png = (w: number, h: number) => [0x89, ...ascii('PNG\r\n\x1a\n'), ...be32(13), ...ascii('IHDR'), ...be32(w), ...be32(h), 8, 6, 0, 0, 0];
const gif = (w: number, h: number) => [...ascii('GIF89a'), ...le16(w), ...le16(h), 0, 0, 0];
// A JFIF segment and a table before the frame, as cameras write them.
const jpeg = (w: number, h: number, frame = 0xc0) => [
  0xff, 0xd8,
  0xff, 0xe0, ...be16(16), ...ascii('JFIF\0'), 1, 1, 0, 0, 1, 0, 1, 0, 0,
  0xff, 0xdb, ...be16(4), 0, 0,
  0xff, frame, ...be16(17), 8, ...be16(h), ...be16(w), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1,
];
const riff = (chunk: string, body: number[]) => [...ascii('RIFF'), ...le32(4 + 8 + body.length), ...ascii('WEBP'), ...ascii(chunk), ...le32(body.length), ...body];
const webpX = (w: number, h: number) => riff('VP8X', [0, 0, 0, 0, ...le24(w - 1), ...le24(h - 1)]);
const webpL = (w: number, h: number) => riff('VP8L', [0x2f, ...le32((w - 1) | ((h - 1) << 14)), 0]);
const webpLossy = (w: number, h: number) => riff('VP8 ', [0, 0, 0, 0x9d, 0x01, 0x2a, ...le16(w), ...le16(h)]);
const bmp = (w: number, h: number) => [...ascii('BM'), ...le32(0), ...le32(0), ...le32(54), ...le32(40), ...le32(w), ...le32(h), 1, 0, 32, 0];
const os2bmp = (w: number, h: number) => [...ascii('BM'), ...le32(0), ...le32(0), ...le32(26), ...le32(12), ...le16(w), ...le16(h), 1, 0, 24, 0];

describe('pictureSize', () => {
  const cases: { name: string; bytes: number[]; out: { width: number; height: number } | null }[] = [
    { name: 'PNG', bytes: png(640, 480), out: { width: 640, height: 480 } },
    { name: 'PNG of 2^31 pixels a side', bytes: png(0x80000000, 1), out: { width: 0x80000000, height: 1 } },
    { name: 'GIF', bytes: gif(65535, 2), out: { width: 65535, height: 2 } },
    { name: 'baseline JPEG behind its segments', bytes: jpeg(4000, 3000), out: { width: 4000, height: 3000 } },
    { name: 'progressive JPEG', bytes: jpeg(120, 90, 0xc2), out: { width: 120, height: 90 } },
    { name: 'WebP extended', bytes: webpX(16384, 16384), out: { width: 16384, height: 16384 } },
    { name: 'WebP lossless', bytes: webpL(300, 200), out: { width: 300, height: 200 } },
    { name: 'WebP lossy', bytes: webpLossy(1920, 1080), out: { width: 1920, height: 1080 } },
    { name: 'BMP stored top down', bytes: bmp(800, -600), out: { width: 800, height: 600 } },
    { name: 'OS/2 BMP', bytes: os2bmp(100, 50), out: { width: 100, height: 50 } },
    { name: 'PNG cut in its header', bytes: png(640, 480).slice(0, 20), out: null },
    { name: 'JPEG without a frame', bytes: jpeg(1, 1).slice(0, 30), out: null },
    { name: 'JPEG with a broken segment', bytes: [0xff, 0xd8, 0x12, 0x34, 0, 0], out: null },
    { name: 'text', bytes: ascii('vless://x@a.example:443'), out: null },
    { name: 'nothing', bytes: [], out: null },
  ];
  it.each(cases)('$name', ({ bytes, out }) => expect(pictureSize(new Uint8Array(bytes))).toEqual(out));
});

describe('decodeBlob', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('refuses a picture above the bound before decoding it', async () => {
    const decode = vi.fn(() => Promise.reject(new Error('decoded')));
    vi.stubGlobal('createImageBitmap', decode);
    const side = Math.ceil(Math.sqrt(MAX_PIXELS)) + 1;
    const cases = [png(side, side), jpeg(65535, 65535), webpX(16384, 16384), png(0x7fffffff, 0x7fffffff)];
    for (const bytes of cases) {
      const refused = decodeBlob(new Blob([new Uint8Array(bytes)]));
      await expect(refused).rejects.toBeInstanceOf(PictureTooLarge);
    }
    expect(decode).not.toHaveBeenCalled();
  });

  it('decodes a picture within the bound, and reads no code from what is no known picture', async () => {
    const decode = vi.fn(() => Promise.reject(new Error('decoded')));
    vi.stubGlobal('createImageBitmap', decode);
    expect(await decodeBlob(new Blob([new Uint8Array(png(MAX_PIXELS / 10000, 10000))]))).toBeNull();
    expect(decode).toHaveBeenCalledTimes(1);
    expect(await decodeBlob(new Blob([new Uint8Array(ascii('not a picture'))]))).toBeNull();
    expect(decode).toHaveBeenCalledTimes(1);
  });
});
