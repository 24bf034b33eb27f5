/// <reference types="node" />
// A page of the real interface in the shared Chromium, served by a test bridge of its own (the
// real dispatcher, a temporary data folder, 127.0.0.1 only). Content-security-policy violations
// are collected and fail the test in `close`.
import { spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { expect, inject } from 'vitest';

import { REAL_LIMIT_MS } from './real-limit';

const root = path.resolve(__dirname, '../..');

// The window's user agent (platform/gtk/gtk_window.cpp): the interface takes its Windows texts.
export const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 ' +
  'Safari/537.36 Edg/124.0.0.0';

export function bridgeExecutable(): string {
  return process.env.Q58_TEST_BRIDGE || path.resolve(root, '../build/tools/q58-test-bridge');
}

export function fakeEngineExecutable(): string {
  return process.env.Q58_FAKE_ENGINE || path.resolve(root, '../build/tools/fake-engine');
}

export function fakeToolExecutable(): string {
  return process.env.Q58_FAKE_TOOL || path.resolve(root, '../build/tools/fake-tool');
}

export function artefactsDir(): string {
  const dir = process.env.Q58_ARTEFACTS || path.resolve(root, 'artefacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Polls `probe` until it answers true; usable outside a test (set-up hooks), unlike expect.poll.
export async function until(what: string, probe: () => Promise<boolean>, timeoutMs = REAL_LIMIT_MS): Promise<void> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export interface TestBridge {
  origin: string;
  dataDir: string;
  stop(): Promise<void>;
}

// What a connect through the bridge runs on: the engines' stand-in (tools/fake-engine) as the xray
// of the cores folder, and the bridge's test-only door. Each `map` entry sends a public
// "host:port" that the program or the engine dials to that port on 127.0.0.1; every other address
// off the machine is refused. `ca`: the authority file of the test's HTTPS servers. `knobs`: more
// of the stand-in's knobs (see tools/fake-engine), beside the targets the map gives it.
// `engineMap`: endpoints the engine alone dials elsewhere than `map` sends the program, so that a
// server can tell a request through the tunnel from a direct one.
export interface EngineDoor {
  map?: Record<string, number>;
  engineMap?: Record<string, number>;
  ca?: string;
  knobs?: Record<string, unknown>;
}

// The Windows machine the bridge stands on: a drive of its own (C:\ is `<tmp>/drive`) whose
// system directory holds the system tools' stand-in (tools/fake-tool) under each name of `tools`
// (paths below C:\Windows\System32), with its knobs per tool file name (see tools/fake-tool);
// `files` are written on that drive (Windows paths); `env` joins the bridge's environment.
// `program`: the program's own executable (a Windows path); the stand-in is put beside it as the
// service executable, under the Linux build's name q58-service.
export interface MachineDoor {
  tools?: string[];
  program?: string;
  knobs?: Record<string, unknown>;
  files?: Record<string, string>;
  env?: Record<string, string>;
}

// Where a Windows path of the machine lies.
function onDrive(drive: string, windows: string): string {
  return path.join(drive, ...windows.replace(/^[A-Za-z]:\\/, '').split('\\'));
}

// Ports for the engines tests start, taken as the C++ tests take theirs
// (tests/support/used_port.hpp): below the system's ephemeral range, where no listener on port 0
// and no outgoing connection gets one, each through a lock file of its own in the folder every
// test process of the machine shares. Node has no flock: util-linux's flock holds each lock in a
// child that reads a pipe from this process, so the lock goes when this process does.
const PORT_LOCKS = '/tmp/q58-test-ports';
const QUIET_FIRST = 15000;
const QUIET_END = 29000;
let nextQuiet = Math.floor(Math.random() * 1_000_000);
const quietHeld = new Set<number>();

function quietEnd(): number {
  try {
    const first = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    if (Number.isInteger(first) && first > 0) return Math.min(QUIET_END, first);
  } catch {
    // No such table: the fixed end.
  }
  return QUIET_END;
}

// The lock's holder, or none when another process holds the lock.
function lockPort(port: number): Promise<ChildProcess | undefined> {
  return new Promise((resolve, reject) => {
    const holder = spawn(
      'flock',
      ['--nonblock', '--conflict-exit-code', '75', `${PORT_LOCKS}/${port}.lock`, 'sh', '-c', 'echo held; exec cat'],
      { stdio: ['pipe', 'pipe', 'ignore'] },
    );
    holder.once('error', reject);
    holder.once('exit', (code) =>
      code === 75 ? resolve(undefined) : reject(new Error(`flock on port ${port} ended with ${code}`)),
    );
    holder.stdout!.once('data', () => {
      // Held: the holder no longer keeps this process's loop alive, and lives as long as it.
      holder.stdout!.destroy();
      holder.unref();
      (holder.stdin as unknown as { unref(): void }).unref();
      resolve(holder);
    });
  });
}

// Whether an engine could listen there now (Node sets SO_REUSEADDR as the engines do).
function listenable(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

// A port for an engine the test starts (the settings' socksPort or httpPort), this process's own
// until it ends.
export async function quietPort(): Promise<number> {
  fs.mkdirSync(PORT_LOCKS, { recursive: true });
  try {
    fs.chmodSync(PORT_LOCKS, 0o1777);
  } catch {
    // Another user's folder, open to all already.
  }
  const size = quietEnd() - QUIET_FIRST;
  for (let tried = 0; tried < size; tried++) {
    const port = QUIET_FIRST + (nextQuiet++ % size);
    if (quietHeld.has(port)) continue;
    const holder = await lockPort(port);
    if (!holder) continue;
    if (await listenable(port)) {
      quietHeld.add(port);
      return port;
    }
    holder.stdin!.end();
  }
  throw new Error('no free quiet ports left');
}

// Starts q58-test-bridge on a free port; `settings` is written as the data folder's settings.json.
// `provider`: the bridge also runs a loopback HTTPS subscription provider (see `App.providerUrl`).
// `engine`: connecting starts the stand-in engine (see EngineDoor).
export async function startBridge(
  opts: { settings?: Record<string, unknown>; provider?: boolean; engine?: EngineDoor; machine?: MachineDoor } = {},
): Promise<TestBridge> {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'q58-browser-'));
  const dataDir = path.join(tmp, 'data');
  fs.mkdirSync(dataDir);
  fs.mkdirSync(path.join(tmp, 'cores'));
  fs.mkdirSync(path.join(tmp, 'platform'));
  if (opts.settings) fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(opts.settings));
  const args = ['--data', dataDir, '--cores', path.join(tmp, 'cores')];
  if (opts.machine) {
    // Machine options come first on the command line.
    const drive = path.join(tmp, 'drive');
    args.unshift(`--drive-root=${drive}`);
    for (const tool of opts.machine.tools ?? []) {
      const target = onDrive(drive, `C:\\Windows\\System32\\${tool}`);
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.copyFileSync(fakeToolExecutable(), target);
      fs.chmodSync(target, 0o755);
    }
    if (opts.machine.program) {
      const service = onDrive(drive, opts.machine.program.replace(/[^\\]*$/, 'q58-service'));
      fs.mkdirSync(path.dirname(service), { recursive: true });
      fs.copyFileSync(fakeToolExecutable(), service);
      fs.chmodSync(service, 0o755);
      args.push('--program', opts.machine.program);
    }
    fs.mkdirSync(path.join(tmp, 'platform', 'fake-tool'), { recursive: true });
    fs.writeFileSync(path.join(tmp, 'platform', 'fake-tool', 'knobs.json'), JSON.stringify(opts.machine.knobs ?? {}));
    for (const [windows, text] of Object.entries(opts.machine.files ?? {})) {
      const target = onDrive(drive, windows);
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.writeFileSync(target, text);
    }
  }
  if (opts.provider) args.push('--provider');
  if (opts.engine) {
    const cores = path.join(tmp, 'cores');
    // The engine under its Linux name, as the program looks for it.
    fs.copyFileSync(fakeEngineExecutable(), path.join(cores, 'xray'));
    fs.chmodSync(path.join(cores, 'xray'), 0o755);
    const map = opts.engine.map ?? {};
    const targets = Object.fromEntries(
      Object.entries({ ...map, ...opts.engine.engineMap }).map(([endpoint, port]) => [endpoint, `127.0.0.1:${port}`]),
    );
    fs.writeFileSync(path.join(cores, 'xray.knobs.json'), JSON.stringify({ ...opts.engine.knobs, targets }));
    for (const [endpoint, port] of Object.entries(map)) args.push('--map', `${endpoint}=${port}`);
    if (opts.engine.ca) args.push('--ca', opts.engine.ca);
  }
  const child: ChildProcess = spawn(bridgeExecutable(), args, {
    env: {
      ...process.env,
      ...(opts.machine?.env ?? {}),
      Q58_PLATFORM_ROOT: path.join(tmp, 'platform'),
      // A sanitizer tree's leak report at exit says nothing about the interface.
      ASAN_OPTIONS: 'detect_leaks=0',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr!.on('data', (d) => (stderr += String(d)));
  const origin = await new Promise<string>((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout! });
    const timer = setTimeout(() => reject(new Error(`test bridge did not start: ${stderr}`)), 30_000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim().replace(/\/$/, ''));
    });
    child.once('exit', (code) => reject(new Error(`test bridge exited ${code}: ${stderr}`)));
  });
  if (!origin.startsWith('http://127.0.0.1:')) throw new Error(`unexpected test bridge address ${origin}`);
  return {
    origin,
    dataDir,
    stop: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

let shared: Promise<Browser> | undefined;
export function browser(): Promise<Browser> {
  shared ??= chromium.connect(inject('wsEndpoint'));
  return shared;
}

export interface App {
  bridge: TestBridge;
  context: BrowserContext;
  page: Page;
  violations: string[];
  // The test bridge's test-only doors.
  post(target: string, body: unknown): Promise<Response>;
  emit(event: string, payload: unknown): Promise<void>;
  hold(cmd: string): Promise<void>;
  release(cmd: string): Promise<void>;
  answer(cmd: string, rule: { value?: unknown; rejection?: unknown; times?: number }): Promise<void>;
  waitHeld(cmd: string, count?: number): Promise<void>;
  frameworkCalls(): Promise<{ cmd: string; args: unknown }[]>;
  // Every invoke the page sent, in order (recorded in the page).
  invokes(): Promise<{ cmd: string; args: unknown }[]>;
  // The commands whose answers the page has read, in the order read. Once one shows here, what the
  // page does with its answer at once (its promise chain) is done too.
  answered(): Promise<string[]>;
  open(query?: string): Promise<void>;
  // Opens the page and waits for its ui_ready.
  ready(query?: string): Promise<void>;
  // The program's settings record, as the interface receives it (not while get_snapshot is held).
  programSettings(): Promise<Record<string, unknown>>;
  // With `provider`: the subscription link of the loopback provider (an https link on a host of
  // the program's catalogue list, which the program trusts and reaches on 127.0.0.1). It serves
  // three locations: "🇩🇪 Germany", "🇳🇱 Netherlands" and "🇫🇮 Finland".
  providerUrl(): Promise<string>;
  // The text the program's clipboard offers (null: nothing).
  setClipboard(text: string | null): Promise<void>;
  // Rows of the program's connection table and samples of its traffic ring, in the forms
  // get_connections and traffic_history answer, as the statistics tasks would put them there.
  // `pings`: location id to milliseconds (null: failed), as a finished ping round leaves them.
  seed(what: { connections?: unknown[]; traffic?: unknown[]; pings?: Record<string, number | null>; controller?: string; tunFront?: string; windowVisible?: boolean }): Promise<void>;
  screenshot(name: string): Promise<string>;
  close(): Promise<void>;
}

export interface AppOptions {
  settings?: Record<string, unknown>;
  colorScheme?: 'dark' | 'light';
  locale?: string;
  provider?: boolean;
  engine?: EngineDoor;
  machine?: MachineDoor;
  viewport?: { width: number; height: number };
  // Runs before the page is opened: hold, script answers.
  before?: (app: App) => Promise<void>;
}

// Records the page's invokes, the answers it read and its policy violations before any of its
// scripts runs.
const pageProbe = () => {
  const w = window as unknown as { __q58Invokes: unknown[]; __q58Answered: string[]; __q58Violations: string[] };
  w.__q58Invokes = [];
  w.__q58Answered = [];
  w.__q58Violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    w.__q58Violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  const original = window.fetch.bind(window);
  window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
    if (String(input).endsWith('/invoke') && init?.body) {
      let cmd = '';
      try {
        const sent = JSON.parse(String(init.body));
        w.__q58Invokes.push(sent);
        cmd = String(sent.cmd);
      } catch {
        // not ours
      }
      // The page reads its answers as text; the mark goes in before the page's own next step.
      return original(input, init).then((res) => {
        const read = res.text.bind(res);
        res.text = () =>
          read().then((body) => {
            w.__q58Answered.push(cmd);
            return body;
          });
        return res;
      });
    }
    return original(input, init);
  };
};

export async function startApp(opts: AppOptions = {}): Promise<App> {
  const bridge = await startBridge({
    settings: opts.settings,
    provider: opts.provider,
    engine: opts.engine,
    machine: opts.machine,
  });
  try {
    return await appOn(bridge, opts);
  } catch (e) {
    // No test will close an app it never got: its bridge would outlive the run.
    await bridge.stop();
    throw e;
  }
}

async function appOn(bridge: TestBridge, opts: AppOptions): Promise<App> {
  const b = await browser();
  const context = await b.newContext({
    userAgent: WINDOWS_UA,
    viewport: opts.viewport ?? { width: 1160, height: 780 },
    colorScheme: opts.colorScheme ?? 'dark',
    locale: opts.locale ?? 'ru-RU',
  });
  const page = await context.newPage();
  page.setDefaultTimeout(REAL_LIMIT_MS);
  const violations: string[] = [];
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) violations.push(msg.text());
  });
  page.on('pageerror', (err) => violations.push(`page error: ${err.message}`));
  await page.addInitScript(pageProbe);
  const post = (target: string, body: unknown) =>
    fetch(bridge.origin + target, { method: 'POST', body: JSON.stringify(body) });
  const ok = async (r: Promise<Response>) => {
    const res = await r;
    if (res.status !== 200) throw new Error(`${res.url}: ${res.status} ${await res.text()}`);
  };
  const app: App = {
    bridge,
    context,
    page,
    violations,
    post,
    emit: (event, payload) => ok(post('/emit', { event, payload })),
    hold: (cmd) => ok(post('/control/hold', { cmd })),
    release: (cmd) => ok(post('/control/release', { cmd })),
    answer: (cmd, rule) => ok(post('/control/answer', { cmd, ...rule })),
    waitHeld: (cmd, count = 1) =>
      until(`${count} held ${cmd}`, async () => {
        const held = (await (await fetch(bridge.origin + '/control/held')).json()) as Record<string, number>;
        return (held[cmd] ?? 0) >= count;
      }),
    frameworkCalls: async () => (await fetch(bridge.origin + '/framework-calls')).json(),
    invokes: () => page.evaluate(() => (window as unknown as { __q58Invokes: { cmd: string; args: unknown }[] }).__q58Invokes),
    answered: () => page.evaluate(() => (window as unknown as { __q58Answered: string[] }).__q58Answered),
    open: async (query = '') => {
      await page.goto(`${bridge.origin}/${query}`);
    },
    ready: async (query = '') => {
      await app.open(query);
      await until('ui_ready', async () => (await app.invokes()).some((i) => i.cmd === 'ui_ready'));
    },
    programSettings: async () => {
      const res = await post('/invoke', { cmd: 'get_snapshot', args: {} });
      return ((await res.json()) as { settings: Record<string, unknown> }).settings;
    },
    providerUrl: async () => {
      const res = await fetch(bridge.origin + '/control/provider');
      const url = ((await res.json()) as { url: string | null }).url;
      if (!url) throw new Error('the test bridge runs no provider');
      return url;
    },
    setClipboard: (text) => ok(post('/control/clipboard', { text })),
    seed: (what) => ok(post('/control/seed', what)),
    screenshot: async (name) => {
      const file = path.join(artefactsDir(), `${name}.png`);
      // Q58_SCREENSHOTS=0 walks the same states and checks without writing the pictures.
      if (process.env.Q58_SCREENSHOTS !== '0') await page.screenshot({ path: file });
      return file;
    },
    close: async () => {
      let inPage: string[] = [];
      try {
        inPage = await page.evaluate(() => (window as unknown as { __q58Violations?: string[] }).__q58Violations ?? []);
      } catch {
        // the page is gone: the console listener still saw what happened
      }
      await context.close();
      await bridge.stop();
      expect([...violations, ...inPage], 'content-security-policy violations and page errors').toEqual([]);
    },
  };
  if (opts.before) await opts.before(app);
  return app;
}

// The window's smallest size (its minimum in the program's window table), in logical pixels.
export const SMALLEST_WINDOW = { width: 380, height: 560 };

// Words (runs of letters and digits) shown under `selector` that are split over two lines, each
// with the text it stands in. A long value may wrap between words or end in an ellipsis, never
// break inside a word.
export function wordsBrokenInside(page: Page, selector: string): Promise<string[]> {
  return page.evaluate((sel) => {
    const broken: string[] = [];
    for (const root of Array.from(document.querySelectorAll(sel))) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const m of (node.textContent ?? '').matchAll(/[\p{L}\p{N}]+/gu)) {
          const range = document.createRange();
          range.setStart(node, m.index!);
          range.setEnd(node, m.index! + m[0].length);
          const lines = new Set(
            Array.from(range.getClientRects())
              .filter((r) => r.width > 0)
              .map((r) => Math.round(r.top)),
          );
          if (lines.size > 1) broken.push(`${m[0]} in "${(root.textContent ?? '').trim()}"`);
        }
      }
    }
    return broken;
  }, selector);
}

// By how many pixels the placeholder of each input under `selector` is wider than the room its box
// leaves for text (0 when it fits), keyed by the placeholder.
export function placeholderOverflow(page: Page, selector: string): Promise<Record<string, number>> {
  return page.evaluate((sel) => {
    const out: Record<string, number> = {};
    const ctx = document.createElement('canvas').getContext('2d')!;
    for (const el of Array.from(document.querySelectorAll<HTMLInputElement>(sel))) {
      const style = getComputedStyle(el, '::placeholder');
      ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const box = getComputedStyle(el);
      const room = el.clientWidth - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight);
      out[el.placeholder] = Math.max(0, Math.ceil(ctx.measureText(el.placeholder).width - room));
    }
    return out;
  }, selector);
}
