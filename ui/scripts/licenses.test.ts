import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
// @ts-expect-error: a plain script without type declarations
import { abridgeDebianCopyright, debianLicense, jsItems, Texts } from './licenses.mjs';

const header = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nUpstream-Name: x';

describe('Debian copyright files', () => {
  const cases: [string, string, string | null][] = [
    ['the Files: * paragraph', `${header}\n\nFiles: a/*\nLicense: MIT\n\nFiles: *\nCopyright: 1\nLicense: BSL-1.0\n`, 'BSL-1.0'],
    ['the first Files paragraph without *', `${header}\n\nFiles: src/*\nCopyright: 1\nLicense: LGPL-2.1+\n`, 'LGPL-2.1+'],
    ['not machine-readable', 'This package was debianized by someone.\nIt is GPL.\n', null],
  ];
  for (const [name, text, want] of cases) it(`reads the licence of ${name}`, () => expect(debianLicense(text)).toBe(want));

  it('abridges only a huge file, keeping the header, Files: * and the licence texts', () => {
    const small = `${header}\n\nFiles: *\nLicense: MIT\n`;
    expect(abridgeDebianCopyright(small)).toBe(small);
    const holders = Array.from({ length: 20000 }, (_, i) => `Files: f${i}.hpp\nCopyright: someone ${i}\nLicense: BSL-1.0`);
    const big = [header, 'Files: *\nCopyright: Boost\nLicense: BSL-1.0', ...holders, 'License: BSL-1.0\n Permission is hereby granted'].join('\n\n');
    const cut = abridgeDebianCopyright(big);
    expect(cut).toBe(`${header}\n\nFiles: *\nCopyright: Boost\nLicense: BSL-1.0\n\nLicense: BSL-1.0\n Permission is hereby granted\n`);
  });
});

describe('npm packages', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'q58-licenses-'));
  afterAll(() => fs.rmSync(root, { recursive: true, force: true }));
  const pkg = (dir: string, json: object, files: Record<string, string>) => {
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(json));
    for (const [f, t] of Object.entries(files)) fs.writeFileSync(path.join(dir, f), t);
  };
  pkg(root, { name: 'app', dependencies: { b: '1', a: '1' }, devDependencies: { dev: '1' } }, {});
  pkg(path.join(root, 'node_modules/a'), { name: 'a', version: '1.0.0', license: 'MIT', dependencies: { c: '2' } }, { LICENSE: 'MIT text' });
  // b needs c 1, nested under it; a gets the hoisted c 2.
  pkg(path.join(root, 'node_modules/b'), { name: 'b', version: '2.0.0', license: 'ISC', repository: 'git+https://example.com/b.git', dependencies: { c: '1' } }, { 'LICENSE.md': 'ISC text', 'README.md': 'no' });
  pkg(path.join(root, 'node_modules/b/node_modules/c'), { name: 'c', version: '1.0.0', license: 'MIT' }, { LICENSE: 'MIT text' });
  pkg(path.join(root, 'node_modules/c'), { name: 'c', version: '2.0.0', license: { type: 'OFL-1.1' }, homepage: 'https://example.com/c' }, { LICENCE: 'OFL text', COPYING: 'more' });
  pkg(path.join(root, 'node_modules/dev'), { name: 'dev', version: '9', license: 'MIT' }, { LICENSE: 'dev text' });

  it('lists production dependencies and theirs, each resolved as npm does, texts shared', () => {
    const texts = new Texts();
    const items = jsItems(texts, root);
    expect(items.map((i: { name: string; version: string }) => `${i.name}@${i.version}`)).toEqual(['a@1.0.0', 'b@2.0.0', 'c@1.0.0', 'c@2.0.0']);
    expect(texts.texts).toEqual(['ISC text', 'MIT text', 'more', 'OFL text']);
    expect(items.map((i: { text: number[] }) => i.text)).toEqual([[1], [0], [1], [2, 3]]);
    expect(items[1].url).toBe('https://example.com/b');
    expect(items[3].license).toBe('OFL-1.1');
  });

  it('fails when a dependency is not installed', () => {
    const other = fs.mkdtempSync(path.join(os.tmpdir(), 'q58-licenses-'));
    pkg(other, { name: 'app', dependencies: { gone: '1' } }, {});
    expect(() => jsItems(new Texts(), other)).toThrow(/gone is not installed/);
    fs.rmSync(other, { recursive: true, force: true });
  });
});
