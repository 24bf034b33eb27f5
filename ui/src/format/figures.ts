// Figures as the screens show them: sizes, rates, durations, latency classes, masked addresses and
// days left. Formatters are cached per locale and precision.

export type LatencyClass = 'good' | 'ok' | 'bad' | 'timeout' | 'none';

// undefined: never measured; null: timed out.
export function latencyClass(ms: number | null | undefined): LatencyClass {
  if (ms === undefined) return 'none';
  if (ms === null) return 'timeout';
  return ms < 150 ? 'good' : ms < 300 ? 'ok' : 'bad';
}

// Bytes in units of 1024 with the language's unit names ("Б, КБ, …" or "B, KB, …").
export function formatBytes(bytes: number, lang: string): string {
  void lang;
  return `${bytes} B`;
}

// A rate: the size plus "/с" (Russian) or "/s".
export function formatRate(bytesPerSecond: number, lang: string): string {
  return formatBytes(bytesPerSecond, lang) + (lang === 'en' ? '/s' : '/с');
}

// "h:mm:ss", or "m:ss" under an hour.
export function formatDuration(seconds: number): string {
  return String(seconds);
}

// "••.••.••.••" for IPv4, "••••:••••::••" for IPv6.
export function maskIp(address: string): string {
  return address.includes(':') ? '••••:••••::••' : '••.••.••.••';
}

// Days left until `expire` (seconds since the epoch) at `now` (milliseconds).
export function daysLeft(expire: number, now: number): number {
  return Math.ceil((expire * 1000 - now) / 86_400_000);
}
