// What a scanned or pasted text holds: a subscription to offer, a routing link to preview,
// configurations to import, or something the program may still find a link in.
import { brand } from '../brand';

export type Scanned =
  | { kind: 'subscription'; url: string }
  | { kind: 'routing'; text: string }
  | { kind: 'configs'; text: string }
  | { kind: 'other'; text: string }
  | { kind: 'empty' };

const SHARE_SCHEMES = [
  'vless',
  'vmess',
  'trojan',
  'ss',
  'hysteria',
  'hysteria2',
  'hy2',
  'tuic',
  'wireguard',
  'wg',
  'socks',
  'http+wireguard',
  'https+wireguard',
];
const SHARE_LINK = new RegExp(`^(${SHARE_SCHEMES.map((s) => s.replace('+', '\\+')).join('|')})://\\S`, 'i');
const INTERFACE_LINE = /^\s*\[interface\]\s*$/im;
const HTTP_URL = /^https?:\/\/\S+$/i;

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The `url` member of "<scheme>://import?…"; null when the text is not that link or has none.
export function importLinkUrl(text: string, scheme: string = brand.scheme): string | null {
  const m = new RegExp(`^${escapeRegExp(scheme)}://import/?(?:\\?(.*))?$`, 'i').exec(text);
  if (!m || m[1] === undefined) return null;
  let url: string | null = null;
  try {
    url = new URLSearchParams(m[1]).get('url');
  } catch {
    return null;
  }
  url = url?.trim() ?? '';
  return url === '' ? null : url;
}

export function classifyScanned(raw: string, scheme: string = brand.scheme): Scanned {
  const text = raw.trim();
  if (text === '') return { kind: 'empty' };
  const imported = importLinkUrl(text, scheme);
  if (imported !== null) return { kind: 'subscription', url: imported };
  if (/^happ:\/\/routing\//i.test(text)) return { kind: 'routing', text };
  if (HTTP_URL.test(text)) return { kind: 'subscription', url: text };
  if (INTERFACE_LINE.test(text)) return { kind: 'configs', text };
  const words = text.split(/\s+/);
  if (words.every((w) => SHARE_LINK.test(w))) return { kind: 'configs', text };
  return { kind: 'other', text };
}
