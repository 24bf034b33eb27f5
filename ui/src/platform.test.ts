import { describe, expect, it } from 'vitest';
import { isLinux } from './platform';

describe('platform', () => {
  const cases = [
    { ua: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', search: '', linux: false },
    { ua: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', search: '?linux', linux: true },
    { ua: 'Mozilla/5.0 (Windows NT 10.0)', search: '?a=1&linux=1', linux: true },
    { ua: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', search: '', linux: true },
    { ua: 'Mozilla/5.0 (Windows NT 10.0)', search: '?linuxish', linux: false },
  ];
  it.each(cases)('$ua $search', ({ ua, search, linux }) => expect(isLinux({ userAgent: ua, search })).toBe(linux));
});
