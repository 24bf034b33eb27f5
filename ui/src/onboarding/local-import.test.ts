import { describe, expect, it } from 'vitest';
import { addAnswer, clean, emptyTotal, fileNameOf, readChosen } from './local-import';
import { fitWithin } from './qr';

describe('fileNameOf', () => {
  const cases = [
    { name: 'home.conf', out: 'home' },
    { name: 'Office.CONF', out: 'Office' },
    { name: 'links.txt', out: 'links' },
    { name: 'a.conf.txt', out: 'a.conf' },
    { name: 'wg0.conf.bak', out: 'wg0.conf.bak' },
    { name: 'notes', out: 'notes' },
    { name: '.conf', out: '' },
  ];
  it.each(cases)('$name', ({ name, out }) => expect(fileNameOf(name)).toBe(out));
});

describe('adding up import answers', () => {
  it('sums the counts and keeps every skipped entry in order', () => {
    const skip = (name: string) => ({ name, reason: 'r ' + name, code: 'wireguard_only' });
    let total = emptyTotal();
    total = addAnswer(total, { added: 2, updated: 0, dropped: 0, skipped: [], configs: [] });
    expect(clean(total)).toBe(true);
    total = addAnswer(total, { added: 0, updated: 1, dropped: 0, skipped: [skip('A'), skip('B')] });
    total = addAnswer(total, { added: 1, updated: 0, dropped: 3, skipped: [skip('C')] });
    expect(total).toEqual({ added: 3, updated: 1, dropped: 3, skipped: [skip('A'), skip('B'), skip('C')] });
    expect(clean(total)).toBe(false);
  });

  it('reads a malformed answer as nothing', () => {
    const cases = [null, 'x', { added: '2', skipped: 'no' }, { skipped: [null, 5] }];
    for (const answer of cases) expect(addAnswer(emptyTotal(), answer), JSON.stringify(answer)).toEqual(emptyTotal());
  });

  it('counts a dropped configuration as worth telling', () => {
    expect(clean(addAnswer(emptyTotal(), { added: 0, updated: 0, dropped: 1, skipped: [] }))).toBe(false);
  });
});

describe('reading the chosen files', () => {
  it('keeps the files that could be read when one cannot be', async () => {
    const file = (name: string, text: string) => ({ name, text: async () => text });
    const gone = new DOMException('The file changed after it was chosen', 'NotReadableError');
    const unreadable = { name: 'big.conf', text: () => Promise.reject(gone) };
    const read = await readChosen([file('office.conf', 'a'), unreadable, file(' .txt', 'b')]);
    expect(read.pieces).toEqual([
      { text: 'a', fileName: 'office' },
      { text: 'b', fileName: null },
    ]);
    expect(read.failure).toBe(gone);
    expect(await readChosen([file('home.conf', 'c')])).toEqual({ pieces: [{ text: 'c', fileName: 'home' }], failure: null });
  });
});

describe('fitWithin', () => {
  const cases = [
    { w: 800, h: 600, out: { width: 800, height: 600 } },
    { w: 1600, h: 1600, out: { width: 1600, height: 1600 } },
    { w: 3200, h: 1800, out: { width: 1600, height: 900 } },
    { w: 1000, h: 4000, out: { width: 400, height: 1600 } },
    { w: 1601, h: 3, out: { width: 1600, height: 3 } },
    { w: 5000, h: 1, out: { width: 1600, height: 1 } },
  ];
  it.each(cases)('$w × $h', ({ w, h, out }) => expect(fitWithin(w, h)).toEqual(out));
});
