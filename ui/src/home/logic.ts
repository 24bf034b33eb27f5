// What the home screen shows for a given state: status and stage lines, the power button's action,
// which panel sits under the button, the provider's update link, the announcement button and the
// service health panel. Pure functions; the components only render their answers.
import type { Brand } from '../brand';
import type { ExitAddress, RouteOptions, Settings } from '../generated/contract';
import type { Json } from '../shell/state';

export interface ConnectionView {
  status?: string | null;
  nodeId?: string | null;
  mode?: string | null;
  auto?: boolean;
  since?: number | null;
  error?: { code: string; message: string; hint?: string } | null;
  delayMs?: number | null;
  probeFailed?: boolean;
  exit?: ExitAddress | null;
  via?: string | null;
  recovering?: boolean;
  hint?: string | null;
  stage?: string | null;
  attempt?: number;
  attempts?: number;
  killSwitch?: boolean;
}

export interface Lookup {
  t(key: string, values?: Record<string, string | number>): string;
}

export function statusOf(c: ConnectionView | null | undefined): string {
  return c?.status ?? 'disconnected';
}

// "status.<status>", with the two marked forms of connected and connecting.
export function statusKey(c: ConnectionView): string {
  const status = statusOf(c);
  if (status === 'connected' && c.probeFailed) return 'status.unverified';
  if (status === 'connecting' && c.recovering) return 'status.recovering';
  return 'status.' + status;
}

// While connecting, or connected and still checking: the stage, plus the attempt when a retry plan
// is past its first try.
export function stageText(c: ConnectionView, tx: Lookup): string | null {
  const status = statusOf(c);
  const stage = c.stage ?? null;
  if (!stage) return null;
  if (status !== 'connecting' && !(status === 'connected' && stage === 'checking')) return null;
  const parts = [tx.t('stage.' + stage)];
  const attempt = c.attempt ?? 0;
  const attempts = c.attempts ?? 0;
  if (status === 'connecting' && attempt > 1 && attempts >= attempt) parts.push(tx.t('stage.attempt', { attempt, attempts }));
  return parts.join(' · ');
}

export type PowerAction = 'connect' | 'disconnect';

export function powerAction(c: ConnectionView): PowerAction {
  const status = statusOf(c);
  return status === 'connected' || status === 'connecting' ? 'disconnect' : 'connect';
}

// The text under the button: the connected time, or what a press would do.
export function underButton(c: ConnectionView): 'time' | 'home.cancel' | 'home.connect' {
  const status = statusOf(c);
  if (status === 'connected') return 'time';
  if (status === 'connecting') return 'home.cancel';
  return 'home.connect';
}

export type PanelKind = 'probeFailed' | 'connected' | 'error' | 'service' | 'none';

export function panelOf(c: ConnectionView, settings: Pick<Settings, 'mode' | 'useService'>): PanelKind {
  const status = statusOf(c);
  if (status === 'connected') return c.probeFailed ? 'probeFailed' : 'connected';
  if (status === 'error' && c.error && typeof c.error === 'object') return 'error';
  if (status === 'disconnected' && settings.mode === 'tun' && settings.useService !== false) return 'service';
  return 'none';
}

// The probe-failed panel: the freeze hint is a title of its own, any other hint is the detail.
export function probeFailedTexts(c: ConnectionView, tx: Lookup & { has(key: string): boolean }): { title: string; detail: string | null } {
  const hintKey = c.hint ? 'hint.' + c.hint : null;
  const hint = hintKey && tx.has(hintKey) ? tx.t(hintKey) : null;
  if (c.hint === 'traffic_freeze' && hint) return { title: hint, detail: null };
  return { title: tx.t('home.probeFailed'), detail: hint };
}

export interface ErrorActions {
  killSwitchNote: 'error.killSwitchHolds' | 'error.killSwitchHolds.strict' | null;
  restoreInternet: boolean;
  installService: boolean;
  relaunchAsAdmin: boolean;
}

export function errorActions(
  c: ConnectionView,
  settings: Pick<Settings, 'strictKillSwitch'>,
  env: { linux: boolean; serviceInstalled: boolean; adminRelaunch: boolean },
): ErrorActions {
  const holds = !!c.killSwitch;
  const strict = !!settings.strictKillSwitch;
  const needsAdmin = c.error?.code === 'needs_admin';
  return {
    killSwitchNote: holds ? (strict ? 'error.killSwitchHolds.strict' : 'error.killSwitchHolds') : null,
    restoreInternet: holds && !strict,
    installService: needsAdmin && (env.serviceInstalled || !env.linux),
    relaunchAsAdmin: needsAdmin && !env.linux && env.adminRelaunch,
  };
}

export interface ServiceHealthView {
  // The base key; the Linux variant is chosen by the lookup.
  text: string;
  repair: string | null;
}

// The answer of `service_check` as the disconnected TUN home screen shows it; null shows nothing.
export function serviceHealth(answer: unknown, linux: boolean): ServiceHealthView | null {
  if (typeof answer !== 'string' || answer === 'ok' || answer === 'unsupported') return null;
  if (answer === 'missing' && !linux) return null;
  const offered = !linux || answer === 'stopped' || answer === 'outdated';
  const repair = offered ? (answer === 'missing' || linux ? 'settings.service.install' : 'service.repair') : null;
  return { text: 'service.health.' + answer, repair };
}

// TUN carries a warning while the program is not elevated and the service cannot stand in.
export function tunNeedsAdmin(elevated: boolean, settings: Pick<Settings, 'useService'>, service: { installed?: boolean } | null): boolean {
  return !elevated && !(settings.useService !== false && !!service?.installed);
}

export const MODES = ['system_proxy', 'tun'] as const;
export const ROUTE_MODES = ['panel', 'smart', 'global', 'blocked_only', 'games', 'games_media'] as const;

export function routeModeOf(settings: Pick<Settings, 'route'>): RouteOptions['mode'] {
  return settings.route?.mode ?? 'panel';
}

export function withMode(s: Settings, mode: Settings['mode']): Settings {
  return { ...s, mode };
}

export function withRouteMode(s: Settings, mode: RouteOptions['mode']): Settings {
  return { ...s, route: { ...s.route, mode } };
}

// Dot-separated numbers, missing parts counting 0; the running version loses any "-" suffix. A
// part that is not a number makes the provider's version unreadable, hence never newer.
export function versionNewer(provider: string, running: string): boolean {
  const parse = (v: string): number[] | null => {
    const parts = v.trim().split('.');
    if (parts.some((p) => !/^\d+$/.test(p))) return null;
    return parts.map((p) => Number(p));
  };
  const a = parse(provider);
  const b = parse(running.split('-')[0]);
  if (!a || !b) return false;
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

// https, no user, password or port, a host of the brand's update CDN, and a path inside the brand's
// CDN directory.
export function acceptableUpdateUrl(url: unknown, b: Pick<Brand, 'update'>): boolean {
  if (typeof url !== 'string') return false;
  // Checked on the text: the parser drops a written default port.
  const authority = /^https:\/\/([^/?#]*)/i.exec(url.trim());
  if (!authority || authority[1].includes('@') || authority[1].includes(':')) return false;
  let u: URL;
  try {
    u = new URL(url.trim());
  } catch {
    return false;
  }
  if (u.protocol !== 'https:' || u.username || u.password || u.port) return false;
  const hosts = b.update.cdnHosts.map((h) => h.toLowerCase());
  if (!hosts.includes(u.hostname.toLowerCase())) return false;
  return u.pathname.startsWith(`/app/resource/${b.update.cdnDir}/`);
}

function tarvelOf(profile: Json | null | undefined): Json {
  const meta = (profile?.meta ?? null) as Json | null;
  return ((meta?.tarvel ?? null) as Json | null) ?? {};
}

// The provider's update link worth a badge, or null.
export function providerUpdateLink(profile: Json | null | undefined, running: string, b: Pick<Brand, 'update'>): string | null {
  const t = tarvelOf(profile);
  const latest = t.latestVersion;
  const url = t.updateUrl;
  if (typeof latest !== 'string' || typeof running !== 'string') return null;
  if (!versionNewer(latest, running) || !acceptableUpdateUrl(url, b)) return null;
  return (url as string).trim();
}

export const ANNOUNCE_SEEN = 'tarvel_announce_seen';
export const FEED_SEEN = 'tarvel_feed_seen';

export interface FeedItem {
  id: string;
  level: string;
  text: string;
  link: string | null;
}

export interface Announcements {
  notices: string[];
  announce: string | null;
  level: string | null;
  feed: FeedItem[];
}

export function announcementsOf(profile: Json | null | undefined, statusFeed: Json[] | null | undefined): Announcements {
  const rawNotices = profile?.notices;
  const notices = Array.isArray(rawNotices) ? rawNotices.map((n) => String(n ?? '')).filter((n) => n.length > 0) : [];
  const meta = (profile?.meta ?? null) as Json | null;
  const announce = typeof meta?.announce === 'string' && meta.announce.trim() ? meta.announce : null;
  const level = tarvelOf(profile).announceLevel;
  const feed = (Array.isArray(statusFeed) ? statusFeed : [])
    .filter((i) => i && typeof i.text === 'string')
    .map((i) => ({
      id: String(i.id ?? ''),
      level: String(i.level ?? 'info'),
      text: i.text as string,
      link: typeof i.link === 'string' ? i.link : null,
    }));
  return { notices, announce, level: typeof level === 'string' ? level : null, feed };
}

export function announceSignature(a: Announcements): string {
  return `${ANNOUNCE_SEEN}:${a.announce ?? ''}|${a.notices.join('|')}`;
}

export function feedSignature(a: Announcements): string {
  return a.feed.map((i) => i.id).join('|');
}

export interface AnnounceButton {
  shown: boolean;
  label: 'announce.notice' | 'announce.button';
  unseen: boolean;
  // A critical announcement not seen yet opens the dialog by itself.
  autoOpen: boolean;
}

export function announceButton(a: Announcements, seen: { announce: string | null; feed: string | null }): AnnounceButton {
  const hasAnnounce = a.announce !== null;
  const shown = a.notices.length > 0 || hasAnnounce || a.feed.length > 0;
  const important =
    a.notices.length > 0 || (hasAnnounce && a.level !== null && a.level !== 'info') || a.feed.some((i) => i.level === 'warn');
  const announceUnseen = (a.notices.length > 0 || hasAnnounce) && announceSignature(a) !== seen.announce;
  const feedUnseen = a.feed.length > 0 && feedSignature(a) !== seen.feed;
  return {
    shown,
    label: important ? 'announce.notice' : 'announce.button',
    unseen: announceUnseen || feedUnseen,
    autoOpen: hasAnnounce && a.level === 'critical' && announceSignature(a) !== seen.announce,
  };
}
