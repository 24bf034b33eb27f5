// A location's display, derived from its name: personal and anti-censorship marks, its kind and its
// title. Results are cached per name.

export interface TitleInfo {
  personal: boolean;
  achn: boolean;
  kind: 'auto' | 'youtube' | null;
  title: string;
}

// The title an automatic anti-censorship location gets when nothing else names it.
export const ACHN_AUTO_TITLE = 'Анти-ЧебурНет';

const PERSONAL = /\s*\((?:личная|личный|personal)\)/giu;
// Emoji pictographs (flags, skin tones and keycaps included), variation selectors, joiners, spaces.
const EDGE = '[\\p{Extended_Pictographic}\\u{1F1E6}-\\u{1F1FF}\\u{1F3FB}-\\u{1F3FF}\\u20E3\\uFE00-\\uFE0F\\u200D\\s]+';
const LEADING = new RegExp('^' + EDGE, 'u');
const TRAILING = new RegExp(EDGE + '$', 'u');
const ACHN = new Set(['ачн', 'анти-чебурнет', 'античебурнет']);
const AUTO = new Set(['авто', 'auto']);

const cache = new Map<string, TitleInfo>();
const CACHE_MAX = 50_000;

function strip(part: string): string {
  return part.replace(LEADING, '').replace(TRAILING, '');
}

function parse(name: string): TitleInfo {
  const personal = PERSONAL.test(name);
  PERSONAL.lastIndex = 0;
  const rest = personal ? name.replace(PERSONAL, '') : name;
  let parts = rest.split('|').map(strip).filter((p) => p !== '');
  let achn = false;
  if (parts.length >= 2 && ACHN.has(parts[0].toLowerCase())) {
    achn = true;
    parts = parts.slice(1);
  }
  const isAuto = parts.some((p) => AUTO.has(p.toLowerCase()));
  const kind = isAuto ? 'auto' : /youtube/i.test(name) ? 'youtube' : null;
  let title = (isAuto ? parts.filter((p) => !AUTO.has(p.toLowerCase())) : parts).join(' · ');
  if (title === '') title = isAuto && achn ? ACHN_AUTO_TITLE : parts.join(' · ');
  if (title === '') title = name.trim();
  return { personal, achn, kind, title };
}

export function parseTitle(name: string): TitleInfo {
  let info = cache.get(name);
  if (!info) {
    if (cache.size >= CACHE_MAX) cache.clear();
    info = parse(name);
    cache.set(name, info);
  }
  return info;
}

// The name shown for a location; `t` looks up dictionary keys.
export function displayName(name: string, t: (key: string) => string): string {
  const p = parseTitle(name);
  if (p.kind === 'auto' && p.title === ACHN_AUTO_TITLE) return t('node.achn.title');
  let shown = p.title;
  if (p.kind === 'auto' && !AUTO.has(p.title.toLowerCase())) shown += ' · ' + t('sidebar.auto');
  if (p.achn && p.title !== ACHN_AUTO_TITLE) shown = t('node.achn.short') + ' · ' + shown;
  return shown;
}

// A location id turned into its display title (toast variables); anything else stays as it is.
export function locationTitleOf(id: string, state: { profile: unknown }, t: (key: string) => string): string {
  const nodes = (state.profile as { nodes?: { id: string; name: string }[] } | null)?.nodes;
  const n = Array.isArray(nodes) ? nodes.find((x) => x.id === id) : undefined;
  return n ? displayName(n.name, t) : id;
}
