import { describe, expect, it } from 'vitest';
import { openLink, openableLink } from './links';
import { fakeBridge } from '../testing/fake-bridge';
import { noBridge } from '../bridge';

describe('link opening', () => {
  const cases = [
    { url: 'https://example.com/A', out: 'https://example.com/A' },
    { url: 'HTTP://example.com', out: 'http://example.com' },
    { url: 'Tg://resolve?domain=x', out: 'tg://resolve?domain=x' },
    { url: 'mailto:a@example.com', out: null },
    { url: 'javascript:alert(1)', out: null },
    { url: 'file:///etc/passwd', out: null },
    { url: ' https://example.com', out: null },
    { url: 42, out: null },
  ];
  it.each(cases)('$url', ({ url, out }) => expect(openableLink(url)).toBe(out));

  it('uses open_external on Linux and the opener elsewhere', async () => {
    const b = fakeBridge();
    b.answer('open_external', () => null);
    await openLink('HTTPS://example.com', { bridge: b, linux: true });
    await openLink('https://example.com/x', { bridge: b, linux: false });
    await openLink('ftp://example.com', { bridge: b, linux: false });
    expect(b.calls).toEqual([
      { cmd: 'open_external', args: { url: 'https://example.com' } },
      { cmd: 'plugin:opener|open_url', args: { url: 'https://example.com/x' } },
    ]);
    const opened: string[] = [];
    await openLink('tg://x', { bridge: noBridge, linux: false, openWindow: (u) => opened.push(u) });
    expect(opened).toEqual(['tg://x']);
  });
});
