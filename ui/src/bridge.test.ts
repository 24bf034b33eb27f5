import { describe, expect, it } from 'vitest';
import {
  chooseBridge,
  deferredBridge,
  type Bridge,
  type EventSourceLike,
  type HttpEnv,
  type PageBridge,
} from './bridge';

type Listener = (e: { data?: string }) => void;

// A page bridge that records every invoke and answers from a table.
function fakePage(answers: Record<string, unknown> = {}) {
  const calls: [string, unknown][] = [];
  const listeners = new Map<string, ((p: unknown) => void)[]>();
  const page: PageBridge = {
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd in answers) return Promise.resolve(answers[cmd]);
      return Promise.reject({ code: 'internal', message: cmd });
    },
    listen: (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
    },
  };
  const emit = (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((h) => h(payload));
  return { page, calls, emit };
}

// The test bridge server's HTTP side: /bridge, /invoke and an event stream opened by the test.
function fakeHttp(opts: { probe?: 'test' | 'other' | 404 | 'throw'; answer?: (cmd: string, args: unknown) => [number, string] }) {
  const requests: { url: string; body?: unknown }[] = [];
  const streams: FakeStream[] = [];
  class FakeStream implements EventSourceLike {
    listeners = new Map<string, Listener[]>();
    closed = false;
    constructor(public url: string) {
      streams.push(this);
    }
    addEventListener(type: string, l: Listener) {
      this.listeners.set(type, [...(this.listeners.get(type) ?? []), l]);
    }
    removeEventListener(type: string, l: Listener) {
      this.listeners.set(type, (this.listeners.get(type) ?? []).filter((x) => x !== l));
    }
    close() {
      this.closed = true;
    }
    fire(type: string, data?: string) {
      for (const l of this.listeners.get(type) ?? []) l({ data });
    }
  }
  const fetchFake = (async (url: string, init?: RequestInit) => {
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    requests.push({ url, body });
    if (url === '/bridge') {
      if (opts.probe === 'throw') throw new TypeError('network');
      if (opts.probe === 404) return new Response('not found', { status: 404 });
      return new Response(JSON.stringify({ bridge: opts.probe ?? 'test' }), { status: 200 });
    }
    const [status, text] = opts.answer ? opts.answer(body.cmd, body.args) : [200, 'null'];
    return new Response(text, { status });
  }) as unknown as typeof fetch;
  const http: HttpEnv = { fetch: fetchFake, EventSource: FakeStream };
  return { http, requests, streams };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('transport choice', () => {
  it('takes the window bridge when the page bridge is present, even over HTTP', async () => {
    const { page, calls } = fakePage({ get_snapshot: { v: 1 } });
    const { http, requests } = fakeHttp({});
    const b = await chooseBridge({ q58: page, protocol: 'http:', http });
    expect(b.kind).toBe('window');
    await expect(b.invoke('get_snapshot')).resolves.toEqual({ v: 1 });
    expect(calls).toEqual([['get_snapshot', {}]]);
    expect(requests).toEqual([]);
  });

  const cases: { name: string; protocol?: string; probe: 'test' | 'other' | 404 | 'throw'; kind: string }[] = [
    { name: 'served by the test bridge', protocol: 'http:', probe: 'test', kind: 'test' },
    { name: 'another server answers /bridge differently', protocol: 'http:', probe: 'other', kind: 'none' },
    { name: 'no /bridge', protocol: 'http:', probe: 404, kind: 'none' },
    { name: 'the probe fails', protocol: 'http:', probe: 'throw', kind: 'none' },
    { name: 'a file page', protocol: 'file:', probe: 'test', kind: 'none' },
    { name: 'no location', protocol: undefined, probe: 'test', kind: 'none' },
  ];
  for (const c of cases) {
    it(`chooses ${c.kind} when ${c.name}`, async () => {
      const { http, requests } = fakeHttp({ probe: c.probe });
      const b = await chooseBridge({ protocol: c.protocol, http });
      expect(b.kind).toBe(c.kind);
      // Only an HTTP page is probed.
      expect(requests.length).toBe(c.protocol === 'http:' ? 1 : 0);
    });
  }

  it('rejects every call without a transport', async () => {
    const b = await chooseBridge({});
    expect(b.kind).toBe('none');
    await expect(b.invoke('get_snapshot')).rejects.toBeInstanceOf(Error);
    await expect(b.openUrl('https://example.com')).rejects.toBeInstanceOf(Error);
    expect(typeof b.listen('connection', () => {})).toBe('function');
  });
});

describe('window transport', () => {
  it('turns framework calls into the invokes the program reads', async () => {
    const { page, calls } = fakePage({
      'plugin:window|minimize': null,
      'plugin:window|toggle_maximize': null,
      'plugin:window|close': null,
      'plugin:dialog|open': ['C:\\a.exe', 'C:\\b.exe'],
      'plugin:opener|open_url': null,
    });
    const b = await chooseBridge({ q58: page });
    await b.minimize();
    await b.toggleMaximize();
    await b.close();
    expect(await b.pickPrograms()).toEqual(['C:\\a.exe', 'C:\\b.exe']);
    await b.openUrl('tg://resolve?domain=x');
    expect(calls).toEqual([
      ['plugin:window|minimize', {}],
      ['plugin:window|toggle_maximize', {}],
      ['plugin:window|close', {}],
      ['plugin:dialog|open', { multiple: true, filters: [{ name: 'Programs', extensions: ['exe'] }] }],
      ['plugin:opener|open_url', { url: 'tg://resolve?domain=x' }],
    ]);
  });

  it('answers null for a cancelled file dialog and passes rejections through', async () => {
    const { page, emit } = fakePage({ 'plugin:dialog|open': null });
    const b = await chooseBridge({ q58: page });
    expect(await b.pickPrograms()).toBeNull();
    await expect(b.invoke('connect')).rejects.toEqual({ code: 'internal', message: 'connect' });
    const seen: unknown[] = [];
    const off = b.listen('traffic', (p) => seen.push(p));
    emit('traffic', { up: 1 });
    off();
    emit('traffic', { up: 2 });
    expect(seen).toEqual([{ up: 1 }]);
  });
});

describe('test bridge transport', () => {
  it('posts invokes once the event stream is open and reads 200 and 422', async () => {
    const { http, requests, streams } = fakeHttp({
      answer: (cmd) => (cmd === 'connect' ? [422, '{"code":"http_503","message":""}'] : [200, '{"ok":true}']),
    });
    const b = await chooseBridge({ protocol: 'http:', http });
    expect(streams.map((s) => s.url)).toEqual(['/events']);
    let answered = false;
    const snapshot = b.invoke('get_snapshot').then((v) => {
      answered = true;
      return v;
    });
    await settle();
    expect(answered).toBe(false);
    expect(requests.filter((r) => r.url === '/invoke')).toEqual([]);
    streams[0].fire('open');
    await expect(snapshot).resolves.toEqual({ ok: true });
    await expect(b.invoke('connect')).rejects.toEqual({ code: 'http_503', message: '' });
    await b.openUrl('https://example.com');
    expect(requests.filter((r) => r.url === '/invoke').map((r) => r.body)).toEqual([
      { cmd: 'get_snapshot', args: {} },
      { cmd: 'connect', args: {} },
      { cmd: 'plugin:opener|open_url', args: { url: 'https://example.com' } },
    ]);
  });

  it('rejects a text rejection as the text and any other status as an error', async () => {
    const { http, streams } = fakeHttp({
      answer: (cmd) => (cmd === 'x' ? [422, '"Command x not found"'] : [500, 'boom']),
    });
    const b = await chooseBridge({ protocol: 'http:', http });
    streams[0].fire('open');
    await expect(b.invoke('x')).rejects.toBe('Command x not found');
    await expect(b.invoke('y')).rejects.toBeInstanceOf(Error);
  });

  it('hands each listener the parsed payload of its event only', async () => {
    const { http, streams } = fakeHttp({});
    const b = await chooseBridge({ protocol: 'http:', http });
    const seen: [string, unknown][] = [];
    const off = b.listen('expiry-reminder', (p) => seen.push(['expiry-reminder', p]));
    b.listen('toast-key', (p) => seen.push(['toast-key', p]));
    streams[0].fire('expiry-reminder', '3');
    streams[0].fire('toast-key', '"boot.crashed"');
    streams[0].fire('log', '{}');
    off();
    streams[0].fire('expiry-reminder', '0');
    expect(seen).toEqual([
      ['expiry-reminder', 3],
      ['toast-key', 'boot.crashed'],
    ]);
  });
});

describe('deferred bridge', () => {
  it('holds calls and listeners until the choice and keeps their order', async () => {
    const { page, calls, emit } = fakePage({ a: 1, b: 2 });
    let choose!: (b: Bridge) => void;
    const d = deferredBridge(new Promise<Bridge>((r) => (choose = r)));
    expect(d.kind).toBe('none');
    const seen: unknown[] = [];
    d.listen('settings', (p) => seen.push(p));
    const dropped = d.listen('settings', () => seen.push('dropped'));
    dropped();
    const a = d.invoke('a');
    const b = d.invoke('b');
    expect(calls).toEqual([]);
    const { windowBridge } = await import('./bridge');
    choose(windowBridge(page));
    expect(await Promise.all([a, b])).toEqual([1, 2]);
    expect(d.kind).toBe('window');
    expect(calls.map((c) => c[0])).toEqual(['a', 'b']);
    emit('settings', { language: 'en' });
    expect(seen).toEqual([{ language: 'en' }]);
  });

  it('falls back to no bridge when the choice fails', async () => {
    const d = deferredBridge(Promise.reject(new Error('x')));
    await expect(d.invoke('a')).rejects.toEqual(new Error('no bridge'));
    expect(d.kind).toBe('none');
  });
});
