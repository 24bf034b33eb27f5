// Figures as the screens show them: sizes, rates, durations, latency classes, masked addresses,
// days left and "updated" times. Formatters are cached per locale and precision.

export type FigureLang = 'ru' | 'en' | string;

export type LatencyClass = 'good' | 'ok' | 'bad' | 'timeout' | 'none';

// undefined: never measured; null: timed out.
export function latencyClass(ms: number | null | undefined): LatencyClass {
  if (ms === undefined) return 'none';
  if (ms === null) return 'timeout';
  return ms < 150 ? 'good' : ms < 300 ? 'ok' : 'bad';
}

// The latency's mark where no figure exists: "×" for a timeout, "—" when never measured; null when
// there is a figure to show.
export function latencyMark(ms: number | null | undefined): string | null {
  if (ms === undefined) return '—';
  if (ms === null) return '×';
  return null;
}

function localeOf(lang: FigureLang): string {
  return lang === 'en' ? 'en-GB' : 'ru-RU';
}

const numberFormats = new Map<string, Intl.NumberFormat>();
const dateFormats = new Map<string, Intl.DateTimeFormat>();

// One formatter per locale and number of decimals. Figures here are short (at most four digits
// before the point except for huge terabyte counts), so they are not grouped.
export function numberFormat(lang: FigureLang, digits: number): Intl.NumberFormat {
  const id = `${localeOf(lang)}|${digits}`;
  let f = numberFormats.get(id);
  if (!f) {
    f = new Intl.NumberFormat(localeOf(lang), { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
    numberFormats.set(id, f);
  }
  return f;
}

export function dateFormat(lang: FigureLang, opts: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const id = `${localeOf(lang)}|${JSON.stringify(opts)}`;
  let f = dateFormats.get(id);
  if (!f) {
    f = new Intl.DateTimeFormat(localeOf(lang), opts);
    dateFormats.set(id, f);
  }
  return f;
}

const UNITS: Record<'ru' | 'en', string[]> = {
  ru: ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'],
  en: ['B', 'KB', 'MB', 'GB', 'TB'],
};

// Bytes in units of 1024 with the language's unit names: no decimals below 1 KB or from 100 up,
// one from 10, else two.
export function formatBytes(bytes: number, lang: FigureLang): string {
  const units = UNITS[lang === 'en' ? 'en' : 'ru'];
  let v = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${numberFormat(lang, digits).format(v)} ${units[i]}`;
}

// A rate: the size plus "/с" (Russian) or "/s".
export function formatRate(bytesPerSecond: number, lang: FigureLang): string {
  return formatBytes(bytesPerSecond, lang) + (lang === 'en' ? '/s' : '/с');
}

// "h:mm:ss", or "m:ss" under an hour.
export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

// "••.••.••.••" for IPv4, "••••:••••::••" for IPv6.
export function maskIp(address: string): string {
  return address.includes(':') ? '••••:••••::••' : '••.••.••.••';
}

// Days left until `expire` (seconds since the epoch) at `now` (milliseconds).
export function daysLeft(expire: number, now: number): number {
  return Math.ceil((expire * 1000 - now) / 86_400_000);
}

// A date as the screens show it (ru-RU or en-GB).
export function formatDate(ms: number, lang: FigureLang, opts: Intl.DateTimeFormatOptions = { dateStyle: 'medium' }): string {
  return dateFormat(lang, opts).format(ms);
}

export interface TextLookup {
  t(key: string, values?: Record<string, string | number>): string;
  plural(key: string, count: number): string;
}

// "Updated" times: "just now" under a minute, minutes under an hour, hours under 48 hours, else the
// day and the short month.
export function updatedAgo(at: number, now: number, lang: FigureLang, tx: TextLookup): string {
  const elapsed = Math.max(0, now - at);
  if (elapsed < 60_000) return tx.t('time.justNow');
  if (elapsed < 3_600_000) return tx.plural('time.minutes', Math.floor(elapsed / 60_000));
  if (elapsed < 48 * 3_600_000) return tx.plural('time.hours', Math.floor(elapsed / 3_600_000));
  return formatDate(at, lang, { day: 'numeric', month: 'short' });
}
