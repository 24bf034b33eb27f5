/// <reference types="node" />
// The shipped files as the program serves them, and the page's first look under its policy.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startApp, startBridge, type App, type TestBridge } from './harness';

const dist = path.resolve(__dirname, '../../dist');

function distFiles(dir = dist, prefix = ''): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    if (e.name.startsWith('.')) return [];
    const rel = `${prefix}/${e.name}`;
    return e.isDirectory() ? distFiles(path.join(dir, e.name), rel) : [rel];
  });
}

const typeByExtension: Record<string, string> = {
  html: 'text/html; charset=utf-8',
  js: 'text/javascript; charset=utf-8',
  css: 'text/css; charset=utf-8',
  json: 'application/json',
  svg: 'image/svg+xml',
  png: 'image/png',
  woff2: 'font/woff2',
};

describe('serving', () => {
  let bridge: TestBridge;
  beforeAll(async () => {
    bridge = await startBridge();
  });
  afterAll(() => bridge.stop());

  const get = async (p: string) => {
    const res = await fetch(bridge.origin + p);
    return { status: res.status, type: res.headers.get('content-type'), policy: res.headers.get('content-security-policy'), bytes: Buffer.from(await res.arrayBuffer()) };
  };

  it('answers / and /index.html with the same HTML bytes and the policy', async () => {
    const slash = await get('/');
    const index = await get('/index.html');
    expect(slash.status).toBe(200);
    expect(slash.type).toBe('text/html; charset=utf-8');
    expect(index.type).toBe(slash.type);
    expect(index.bytes.equals(slash.bytes)).toBe(true);
    // The query does not change the file.
    expect((await get('/?linux')).bytes.equals(slash.bytes)).toBe(true);
    const connect = index.policy?.split(';').map((d) => d.trim()).find((d) => d.startsWith('connect-src'));
    expect(connect?.split(/\s+/)).toContain("'self'");
  });

  it('serves every built file as its own bytes and type (the embedded files are this build)', async () => {
    const files = distFiles();
    expect(files).toContain('/index.html');
    expect(files).toContain('/licenses.json');
    expect(files.some((f) => f.startsWith('/assets/') && f.endsWith('.js'))).toBe(true);
    for (const f of files) {
      const served = await get(f);
      expect(served.status, f).toBe(200);
      expect(served.bytes.equals(fs.readFileSync(path.join(dist, f))), f).toBe(true);
      const ext = f.slice(f.lastIndexOf('.') + 1);
      expect(served.type, f).toBe(typeByExtension[ext] ?? 'application/octet-stream');
    }
    expect((await get('/assets/missing.js')).status).toBe(404);
    expect((await get('/index.htm')).status).toBe(404);
  });

  it('ships the first frame: language, mode, accent, title and background', async () => {
    const html = (await get('/index.html')).bytes.toString('utf8');
    expect(html).toMatch(/<html[^>]*\slang="ru"/);
    expect(html).toMatch(/<html[^>]*\sdata-mode="night"/);
    expect(html).toMatch(/<html[^>]*\sdata-accent="q58"/);
    expect(html).toMatch(/<title>Q58 VPN<\/title>/);
    expect(html).toMatch(/<style[^>]*>[^<]*background:\s*#0b0e10/i);
    expect(html).toMatch(/<div id="root"><\/div>/);
  });

  it('has licenses.json with the four groups and texts that every item points into', async () => {
    const doc = JSON.parse((await get('/licenses.json')).bytes.toString('utf8'));
    expect(typeof doc.target).toBe('string');
    expect(doc.groups.map((g: { id: string }) => g.id)).toEqual(['cores', 'program', 'js', 'other']);
    expect(doc.groups[0].items).toEqual([]);
    const names = (id: number) => doc.groups[id].items.map((i: { name: string }) => i.name);
    expect(names(1)).toContain('libwebkit2gtk-4.1-0');
    expect(names(2)).toContain('preact');
    for (const g of doc.groups)
      for (const item of g.items) {
        expect(Object.keys(item)).toEqual(['name', 'version', 'license', 'url', 'text']);
        expect(item.text.length, item.name).toBeGreaterThan(0);
        for (const i of item.text) expect(typeof doc.texts[i], item.name).toBe('string');
      }
  });
});

describe('the page under its policy', () => {
  let app: App;
  beforeAll(async () => {
    app = await startApp();
  });
  afterAll(() => app.close());

  it('starts, fetches /licenses.json and reports no violation', async () => {
    await app.open();
    await expect.poll(() => app.invokes().then((l) => l.map((i) => i.cmd))).toContain('ui_ready');
    const fetched = await app.page.evaluate(async () => {
      const res = await fetch('/licenses.json');
      const doc = await res.json();
      return { status: res.status, groups: doc.groups.length };
    });
    expect(fetched).toEqual({ status: 200, groups: 4 });
    const look = await app.page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      background: getComputedStyle(document.documentElement).backgroundColor,
    }));
    expect(look).toEqual({ lang: 'ru', title: 'Q58 VPN', background: 'rgb(11, 14, 16)' });
    await app.screenshot('start-night-ru');
  });

  it('starts the same with the linux parameter', async () => {
    await app.open('?linux');
    await expect.poll(() => app.invokes().then((l) => l.map((i) => i.cmd))).toContain('ui_ready');
    expect(await app.page.evaluate(() => location.search)).toBe('?linux');
  });
});
