import { describe, expect, it } from 'vitest';
import { classifyScanned, type Scanned } from './classify';

const conf = '[Interface]\nPrivateKey = x\nAddress = 10.0.0.2/32\n[Peer]\nEndpoint = 198.51.100.1:51820';

describe('classifyScanned', () => {
  const cases: { name: string; text: string; out: Scanned }[] = [
    {
      name: 'the brand import link with an encoded url',
      text: 'q58vpn://import?url=https%3A%2F%2Fsub%2Eexample%2Ecom%2Fs%2Fabc',
      out: { kind: 'subscription', url: 'https://sub.example.com/s/abc' },
    },
    {
      name: 'the brand scheme in capitals, url not the first member',
      text: 'Q58VPN://import?name=x&url=https://sub.example.com/k',
      out: { kind: 'subscription', url: 'https://sub.example.com/k' },
    },
    { name: 'an import link without url', text: 'q58vpn://import?name=x', out: { kind: 'other', text: 'q58vpn://import?name=x' } },
    { name: 'an import link with an empty url', text: 'q58vpn://import?url=', out: { kind: 'other', text: 'q58vpn://import?url=' } },
    { name: 'another action of the scheme', text: 'q58vpn://connect', out: { kind: 'other', text: 'q58vpn://connect' } },
    { name: "another program's import link", text: 'other://import?url=https://a.example', out: { kind: 'other', text: 'other://import?url=https://a.example' } },
    { name: 'a routing link', text: '  happ://routing/add/eyJhIjoxfQ==\n', out: { kind: 'routing', text: 'happ://routing/add/eyJhIjoxfQ==' } },
    { name: 'an https link', text: 'https://sub.example.com/s/abc', out: { kind: 'subscription', url: 'https://sub.example.com/s/abc' } },
    { name: 'an http link in capitals', text: 'HTTP://sub.example.com/s', out: { kind: 'subscription', url: 'HTTP://sub.example.com/s' } },
    {
      name: 'a link inside a sentence',
      text: 'your key: https://sub.example.com/s',
      out: { kind: 'other', text: 'your key: https://sub.example.com/s' },
    },
    { name: 'a WireGuard file', text: conf, out: { kind: 'configs', text: conf } },
    { name: 'an [Interface] line in any case', text: '# home\n[INTERFACE]\nPrivateKey = x', out: { kind: 'configs', text: '# home\n[INTERFACE]\nPrivateKey = x' } },
    { name: 'one share link', text: 'vless://u@203.0.113.5:443#A', out: { kind: 'configs', text: 'vless://u@203.0.113.5:443#A' } },
    {
      name: 'several share links of different schemes',
      text: 'wg://k@198.51.100.1:51820#A\nhy2://p@203.0.113.9:443 https+wireguard://k@198.51.100.2:1#B',
      out: { kind: 'configs', text: 'wg://k@198.51.100.1:51820#A\nhy2://p@203.0.113.9:443 https+wireguard://k@198.51.100.2:1#B' },
    },
    {
      name: 'a share link beside another word',
      text: 'vless://u@203.0.113.5:443 hello',
      out: { kind: 'other', text: 'vless://u@203.0.113.5:443 hello' },
    },
    { name: 'a scheme that is no share link', text: 'ssh://host', out: { kind: 'other', text: 'ssh://host' } },
    { name: 'a bare scheme', text: 'vless://', out: { kind: 'other', text: 'vless://' } },
    { name: 'plain words', text: 'hello world', out: { kind: 'other', text: 'hello world' } },
    { name: 'white space only', text: ' \n\t', out: { kind: 'empty' } },
  ];
  it.each(cases)('$name', ({ text, out }) => expect(classifyScanned(text, 'q58vpn')).toEqual(out));
});
