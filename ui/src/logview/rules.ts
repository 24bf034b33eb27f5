// How the log reads a line: its severity, the plain-language explanation of a known engine error,
// its time and its copied form, and the support report's file name.
import { brand } from '../brand';

export type Severity = 'error' | 'warning' | null;

// Ordered: the first pattern that matches names the explanation "logx.<key>".
export const EXPLANATIONS: readonly (readonly [string, RegExp])[] = [
  ['portInUse', /address already in use|only one usage of each socket address/i],
  ['accessDenied', /access is denied|operation not permitted|forbidden by its access permissions/i],
  ['antivirus', /contains a virus|potentially unwanted software/i],
  ['tunAdapter', /wintun|configure tun interface|create tun|cannot create a file when that file already exists/i],
  ['geoMissing', /(?:geosite|geoip)[^\n]*not found|failed to load (?:geosite|geoip)|code not found in/i],
  ['plaintext', /is prohibited unless/i],
  ['unknownField', /unknown field|unknown transport|unknown protocol/i],
  ['badConfig', /failed to parse json|invalid character .* looking for|parse config error|failed to load config/i],
  ['certPin', /against pinnedpeercertsha256|peer cert is unrecognized/i],
  ['certUnknown', /x509: certificate signed by unknown authority|certificate is not trusted|unknown certificate authority/i],
  ['certTime', /certificate has expired|is not yet valid|x509: certificate has expired/i],
  ['certName', /certificate is valid for|certificate is not valid for any names|doesn't contain any ip sans|x509: certificate is valid/i],
  ['reality', /reality verification failed|reality: .*(?:invalid|failed)/i],
  ['tlsHandshake', /tls handshake timeout|tls: handshake (?:failure|timeout)|remote error: tls/i],
  ['quic', /no recent network activity|quic: handshake did not complete|timeout: handshake did not complete|failed to listen udp/i],
  ['wireguard', /handshake did not complete after|handshake for peer .* did not complete/i],
  ['authFailed', /authentication failed|auth(?:entication)? error|invalid user|invalid password/i],
  ['status403', /(?:status|code|response)[: ]+403|403 forbidden/i],
  ['status404', /(?:status|code|response)[: ]+404|404 not found/i],
  ['status5xx', /(?:status|code|response)[: ]+50[234]|bad gateway|service unavailable|gateway timeout/i],
  ['coreDown', /127\.0\.0\.1:\d+[^\n]*(?:connection refused|actively refused|i\/o timeout)/i],
  ['directBlocked', /(?:proxy\/freedom|outbound\/direct|\[g?-?direct\])[^\n]*(?:i\/o timeout|connection reset|forcibly closed|deadline exceeded)/i],
  ['refused', /connection refused|actively refused/i],
  ['reset', /connection reset|forcibly closed|broken pipe|wsarecv/i],
  ['eof', /unexpected eof|\beof\b/i],
  ['noHost', /no such host|server misbehaving|name resolution|getaddrinfo/i],
  ['dnsFailed', /dns: exchange failed|failed to resolve|app\/dns: .*(?:failed|timeout)|dns query failed/i],
  ['unreachable', /network is unreachable|no route to host|unreachable network|unreachable host/i],
  ['timeout', /i\/o timeout|deadline exceeded|timed out|timeout/i],
  ['tooManyFiles', /too many open files|no buffer space available/i],
  ['networkChanged', /network name is no longer available|network interface changed|use of closed network connection/i],
];

const LEVEL_WORD = '(warn\\w*|error|fatal|panic)\\b';
// `time=` (plain or quoted) then `level=`: the engines' structured lines.
const FIELD_LEVEL = new RegExp(`^\\s*(?:time=(?:"[^"]*"|\\S+)\\s+)?level="?${LEVEL_WORD}`, 'i');
// Up to three timestamp-like tokens ("2024/01/02", "10:00:00.123", "+0300"), then "[" or not.
const STAMPED_LEVEL = new RegExp(`^\\s*(?:[+-]?\\d[\\w:./,+-]*\\s+){0,3}\\[?${LEVEL_WORD}`, 'i');
const APP_ERROR = /^(?:Ошибка подключения:|Не удалось )/;
const FAILURE_WORD = /\b(?:fail|failed|failure|error)\b|err=/i;

export function severity(source: string, text: string): Severity {
  if (source === 'app') return APP_ERROR.test(text) ? 'error' : null;
  const m = FIELD_LEVEL.exec(text) ?? STAMPED_LEVEL.exec(text);
  if (!m) return null;
  return m[1].toLowerCase().startsWith('warn') ? 'warning' : 'error';
}

// The explanation key ("logx.<key>") of an engine line, or null.
export function explanation(source: string, text: string): string | null {
  if (source === 'app') return null;
  if (severity(source, text) === null && !FAILURE_WORD.test(text)) return null;
  for (const [key, pattern] of EXPLANATIONS) if (pattern.test(text)) return 'logx.' + key;
  return null;
}

// Made on first use: a formatter built when the module loads would map the engine's locale data
// into a window that never shows a log.
let timeFormat: Intl.DateTimeFormat | undefined;

// Always 24-hour "HH:MM:SS" in the Russian format, whatever the language.
export function logTime(ts: number | string): string {
  const ms = typeof ts === 'number' ? ts : Number(ts);
  if (!Number.isFinite(ms)) return String(ts);
  timeFormat ??= new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  return timeFormat.format(new Date(ms));
}

export interface LineLike {
  ts: number | string;
  source: string;
  text: string;
}

export function copyText(lines: readonly LineLike[]): string {
  return lines.map((l) => `${logTime(l.ts)} [${l.source}] ${l.text}`).join('\n');
}

const two = (n: number) => String(n).padStart(2, '0');

// "q58-vpn-report-YYYYMMDD-HHMMSS.zip" from the local date and time.
export function reportName(at: Date): string {
  const day = `${at.getFullYear()}${two(at.getMonth() + 1)}${two(at.getDate())}`;
  const time = `${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}`;
  return `${brand.id}-vpn-report-${day}-${time}.zip`;
}

export interface Filter {
  source: string; // 'all' or one source
  search: string;
}

export function matches(l: LineLike, f: Filter): boolean {
  if (f.source !== 'all' && l.source !== f.source) return false;
  const q = f.search.trim().toLowerCase();
  return q === '' || l.text.toLowerCase().includes(q);
}

export const GROUP = 50;

// Shown lines in groups of 50 by sequence number, so a group re-renders only when its lines change.
export function groupsOf<T extends { seq: number }>(lines: readonly T[]): T[][] {
  const out: T[][] = [];
  let key = -1;
  for (const l of lines) {
    const k = Math.floor(l.seq / GROUP);
    if (k !== key) {
      out.push([]);
      key = k;
    }
    out[out.length - 1].push(l);
  }
  return out;
}
