// Service presets: named groups of proxy-list entries. A preset is on when all its entries stand in
// the proxy list, however they got there; turning one off keeps entries another preset that is on
// still needs.

export interface Preset {
  id: string;
  name: string;
  entries: string[];
  // Brand colour of the mark.
  color: string;
}

export const PRESETS: Preset[] = [
  { id: 'youtube', name: 'YouTube', entries: ['geosite:youtube'], color: '#ff0000' },
  { id: 'google', name: 'Google', entries: ['geosite:google'], color: '#4285f4' },
  { id: 'chatgpt', name: 'ChatGPT', entries: ['geosite:openai'], color: '#10a37f' },
  { id: 'gemini', name: 'Gemini', entries: ['geosite:google-gemini'], color: '#8e75b2' },
  { id: 'claude', name: 'Claude', entries: ['geosite:anthropic'], color: '#d97757' },
  { id: 'grok', name: 'Grok', entries: ['geosite:xai'], color: '#000000' },
  { id: 'perplexity', name: 'Perplexity', entries: ['geosite:perplexity'], color: '#20808d' },
  { id: 'telegram', name: 'Telegram', entries: ['geosite:telegram', 'geoip:telegram'], color: '#26a5e4' },
  { id: 'whatsapp', name: 'WhatsApp', entries: ['geosite:whatsapp'], color: '#25d366' },
  { id: 'discord', name: 'Discord', entries: ['geosite:discord'], color: '#5865f2' },
  { id: 'signal', name: 'Signal', entries: ['geosite:signal'], color: '#3a76f0' },
  { id: 'instagram', name: 'Instagram', entries: ['geosite:instagram'], color: '#e4405f' },
  { id: 'facebook', name: 'Facebook', entries: ['geosite:facebook', 'geoip:facebook'], color: '#0866ff' },
  { id: 'x', name: 'X (Twitter)', entries: ['geosite:twitter'], color: '#000000' },
  { id: 'tiktok', name: 'TikTok', entries: ['geosite:tiktok'], color: '#25f4ee' },
  { id: 'reddit', name: 'Reddit', entries: ['geosite:reddit'], color: '#ff4500' },
  { id: 'linkedin', name: 'LinkedIn', entries: ['geosite:linkedin'], color: '#0a66c2' },
  { id: 'netflix', name: 'Netflix', entries: ['geosite:netflix'], color: '#e50914' },
  { id: 'spotify', name: 'Spotify', entries: ['geosite:spotify'], color: '#1db954' },
  { id: 'twitch', name: 'Twitch', entries: ['geosite:twitch'], color: '#9146ff' },
  { id: 'github', name: 'GitHub', entries: ['geosite:github'], color: '#181717' },
];

// The modes in which presets are offered: the others send these services through the tunnel anyway
// or follow the provider.
export const PRESET_MODES = ['blocked_only', 'games', 'games_media'];

const norm = (s: string) => s.trim().toLowerCase();

export function presetOn(p: Preset, proxy: readonly string[]): boolean {
  const have = new Set(proxy.map(norm));
  return p.entries.every((e) => have.has(norm(e)));
}

export function togglePreset(p: Preset, on: boolean, proxy: readonly string[], all: readonly Preset[] = PRESETS): string[] {
  if (on) {
    const have = new Set(proxy.map(norm));
    return [...proxy, ...p.entries.filter((e) => !have.has(norm(e)))];
  }
  const kept = new Set(
    all.filter((o) => o.id !== p.id && presetOn(o, proxy)).flatMap((o) => o.entries.map(norm)),
  );
  const mine = new Set(p.entries.map(norm).filter((e) => !kept.has(e)));
  return proxy.filter((e) => !mine.has(norm(e)));
}

// 0.2126 R + 0.7152 G + 0.0722 B on 0..255; null for anything but #rrggbb.
export function luminance(color: string): number | null {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color);
  if (!m) return null;
  const [r, g, b] = [m[1], m[2], m[3]].map((h) => parseInt(h, 16));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// Colours darker than this vanish on the night surfaces: such marks take the text colour.
export const DARK_LUMINANCE = 60;

export function markInk(color: string): 'brand' | 'text' {
  const l = luminance(color);
  return l === null || l < DARK_LUMINANCE ? 'text' : 'brand';
}
