import { describe, expect, it } from 'vitest';
import {
  daysLeft,
  formatBytes,
  formatDuration,
  formatRate,
  latencyClass,
  latencyMark,
  maskIp,
  numberFormat,
  dateFormat,
  updatedAgo,
  type TextLookup,
} from './figures';

describe('latency', () => {
  const cases: { ms: number | null | undefined; cls: string; mark: string | null }[] = [
    { ms: 0, cls: 'good', mark: null },
    { ms: 149, cls: 'good', mark: null },
    { ms: 150, cls: 'ok', mark: null },
    { ms: 299, cls: 'ok', mark: null },
    { ms: 300, cls: 'bad', mark: null },
    { ms: 5000, cls: 'bad', mark: null },
    { ms: null, cls: 'timeout', mark: '×' },
    { ms: undefined, cls: 'none', mark: '—' },
  ];
  for (const c of cases) {
    it(`${String(c.ms)} ms is ${c.cls}`, () => {
      expect(latencyClass(c.ms)).toBe(c.cls);
      expect(latencyMark(c.ms)).toBe(c.mark);
    });
  }
});

describe('sizes and rates', () => {
  const cases: { bytes: number; lang: string; size: string; rate: string }[] = [
    { bytes: 0, lang: 'en', size: '0 B', rate: '0 B/s' },
    { bytes: 512, lang: 'en', size: '512 B', rate: '512 B/s' },
    { bytes: 1023, lang: 'en', size: '1023 B', rate: '1023 B/s' },
    { bytes: 1024, lang: 'en', size: '1.00 KB', rate: '1.00 KB/s' },
    { bytes: 1536, lang: 'en', size: '1.50 KB', rate: '1.50 KB/s' },
    { bytes: 15360, lang: 'en', size: '15.0 KB', rate: '15.0 KB/s' },
    { bytes: 102400, lang: 'en', size: '100 KB', rate: '100 KB/s' },
    { bytes: 99.5 * 1024, lang: 'en', size: '99.5 KB', rate: '99.5 KB/s' },
    { bytes: 5 * 1024 ** 2, lang: 'en', size: '5.00 MB', rate: '5.00 MB/s' },
    { bytes: 3.25 * 1024 ** 3, lang: 'en', size: '3.25 GB', rate: '3.25 GB/s' },
    // Terabytes are the largest unit: larger figures stay in it.
    { bytes: 2048 * 1024 ** 4, lang: 'en', size: '2048 TB', rate: '2048 TB/s' },
    { bytes: 512, lang: 'ru', size: '512 Б', rate: '512 Б/с' },
    { bytes: 1536, lang: 'ru', size: '1,50 КБ', rate: '1,50 КБ/с' },
    { bytes: 15360, lang: 'ru', size: '15,0 КБ', rate: '15,0 КБ/с' },
    { bytes: 102400, lang: 'ru', size: '100 КБ', rate: '100 КБ/с' },
    { bytes: 1.5 * 1024 ** 4, lang: 'ru', size: '1,50 ТБ', rate: '1,50 ТБ/с' },
    // Nonsense from a broken record shows as nothing.
    { bytes: -5, lang: 'en', size: '0 B', rate: '0 B/s' },
    { bytes: Number.NaN, lang: 'en', size: '0 B', rate: '0 B/s' },
  ];
  for (const c of cases) {
    it(`${c.bytes} bytes in ${c.lang}`, () => {
      expect(formatBytes(c.bytes, c.lang)).toBe(c.size);
      expect(formatRate(c.bytes, c.lang)).toBe(c.rate);
    });
  }
});

describe('durations', () => {
  const cases: { s: number; text: string }[] = [
    { s: 0, text: '0:00' },
    { s: 9, text: '0:09' },
    { s: 65, text: '1:05' },
    { s: 3599, text: '59:59' },
    { s: 3600, text: '1:00:00' },
    { s: 3725, text: '1:02:05' },
    { s: 3725.9, text: '1:02:05' },
    { s: 100 * 3600 + 1, text: '100:00:01' },
    { s: -3, text: '0:00' },
  ];
  for (const c of cases) it(`${c.s} s`, () => expect(formatDuration(c.s)).toBe(c.text));
});

describe('masked addresses', () => {
  const cases: { ip: string; masked: string }[] = [
    { ip: '203.0.113.7', masked: '••.••.••.••' },
    { ip: '2001:db8::1', masked: '••••:••••::••' },
    { ip: '::ffff:198.51.100.1', masked: '••••:••••::••' },
  ];
  for (const c of cases) it(c.ip, () => expect(maskIp(c.ip)).toBe(c.masked));
});

describe('days left', () => {
  const now = Date.UTC(2026, 11, 15, 12, 0, 0);
  const cases: { what: string; expire: number; days: number }[] = [
    { what: 'a moment ahead is a day', expire: now / 1000 + 1, days: 1 },
    { what: 'exactly ten days', expire: now / 1000 + 10 * 86400, days: 10 },
    { what: 'ten days and a second', expire: now / 1000 + 10 * 86400 + 1, days: 11 },
    { what: 'right now', expire: now / 1000, days: 0 },
    { what: 'a day and a half ago', expire: now / 1000 - 1.5 * 86400, days: -1 },
  ];
  for (const c of cases) it(c.what, () => expect(daysLeft(c.expire, now)).toBe(c.days));
});

describe('updated times', () => {
  const tx: TextLookup = {
    t: (key) => key,
    plural: (key, n) => `${key}:${n}`,
  };
  const now = Date.UTC(2026, 11, 15, 12, 0, 0);
  const cases: { what: string; ago: number; lang: string; text: string }[] = [
    { what: 'a second', ago: 1000, lang: 'en', text: 'time.justNow' },
    { what: 'a clock running behind', ago: -5000, lang: 'en', text: 'time.justNow' },
    { what: 'a minute', ago: 60_000, lang: 'en', text: 'time.minutes:1' },
    { what: 'just under an hour', ago: 3_599_999, lang: 'en', text: 'time.minutes:59' },
    { what: 'an hour', ago: 3_600_000, lang: 'en', text: 'time.hours:1' },
    { what: 'just under two days', ago: 48 * 3_600_000 - 1, lang: 'en', text: 'time.hours:47' },
    { what: 'two days, English', ago: 48 * 3_600_000, lang: 'en', text: '13 Dec' },
    { what: 'two days, Russian', ago: 48 * 3_600_000, lang: 'ru', text: '13 дек.' },
  ];
  for (const c of cases) it(c.what, () => expect(updatedAgo(now - c.ago, now, c.lang, tx)).toBe(c.text));
});

describe('formatter cache', () => {
  it('hands out one formatter per locale and precision', () => {
    expect(numberFormat('en', 2)).toBe(numberFormat('en', 2));
    expect(numberFormat('en', 2)).not.toBe(numberFormat('en', 1));
    expect(numberFormat('en', 2)).not.toBe(numberFormat('ru', 2));
    expect(dateFormat('ru', { day: 'numeric' })).toBe(dateFormat('ru', { day: 'numeric' }));
    expect(dateFormat('ru', { day: 'numeric' })).not.toBe(dateFormat('en', { day: 'numeric' }));
  });
});
