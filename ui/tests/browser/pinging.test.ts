/// <reference types="node" />
// A real ping round of the locations list: the provider serves three locations whose servers are
// this test's loopback listeners, and "ping all" runs the program's TCP round against them. One
// listener answers at once, one is closed (the failed mark), and one holds its connection back
// until the test lets it through, so the round is seen running: the pinging marks, the results as
// they come, and the order by the earlier pings kept until the round ends.
import { spawn, type ChildProcess } from 'node:child_process';
import net from 'node:net';
import readline from 'node:readline';
import { afterEach, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';

let app: App | undefined;
const cleanup: (() => void)[] = [];
afterEach(async () => {
  await app?.close();
  app = undefined;
  for (const c of cleanup.splice(0)) c();
});

// 127.0.0.1 itself reads as a placeholder server in a subscription; the rest of 127/8 is loopback
// all the same.
const HOST = '127.0.0.2';

function listen(): Promise<net.Server> {
  return new Promise((resolve, reject) => {
    const server = net.createServer((socket) => socket.on('error', () => {}));
    server.once('error', reject);
    server.listen(0, HOST, () => resolve(server));
  });
}
const portOf = (server: net.Server) => (server.address() as net.AddressInfo).port;

// A listener whose accept queue the test can fill: while held it accepts nothing, and once one
// connection waits in its queue of one, the kernel drops new connection attempts, which the
// connecting side retries until the test opens the listener again.
interface Gate {
  port: number;
  hold(): Promise<void>;
  open(): Promise<void>;
  stop(): void;
}
const gateScript = `
import selectors, socket, sys
s = socket.socket()
s.bind((sys.argv[1], 0))
s.listen(0)
print(s.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
sel.register(sys.stdin, selectors.EVENT_READ, 'command')
sel.register(s, selectors.EVENT_READ, 'accept')
kept = []
while True:
    for key, _ in sel.select():
        if key.data == 'command':
            line = sys.stdin.readline()
            if not line:
                sys.exit(0)
            if line.strip() == 'hold':
                sel.unregister(s)
            else:
                sel.register(s, selectors.EVENT_READ, 'accept')
            print('ok', flush=True)
        else:
            kept.append(s.accept()[0])
`;
async function startGate(): Promise<Gate> {
  const child: ChildProcess = spawn('python3', ['-c', gateScript, HOST], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout! })[Symbol.asyncIterator]();
  const next = async () => String((await lines.next()).value ?? '');
  const port = Number(await next());
  const say = async (what: string) => {
    child.stdin!.write(`${what}\n`);
    expect(await next()).toBe('ok');
  };
  const sockets: net.Socket[] = [];
  return {
    port,
    hold: async () => {
      await say('hold');
      // The one connection the queue holds; the round's attempt finds it full.
      const filler = net.connect(port, HOST);
      filler.on('error', () => {});
      sockets.push(filler);
      await new Promise((r) => filler.once('connect', r));
    },
    open: () => say('open'),
    stop: () => {
      for (const s of sockets) s.destroy();
      child.kill();
    },
  };
}

// Ids of the rows in the order shown (rows are placed by offset, not by document order).
const order = (a: App) =>
  a.page.evaluate(() =>
    Array.from(document.querySelectorAll<HTMLElement>('.sidebar .loc-row:not([data-auto])'))
      .sort((x, y) => Number(x.dataset.idx) - Number(y.dataset.idx))
      .map((r) => r.dataset.id!),
  );
const idsByName = (a: App) =>
  a.page.evaluate(() =>
    Object.fromEntries(
      Array.from(document.querySelectorAll<HTMLElement>('.sidebar .loc-row:not([data-auto])')).map((r) => [
        r.querySelector('.loc-title')!.textContent,
        r.dataset.id!,
      ]),
    ),
  );

describe('ping round', () => {
  it('shows the pinging marks, then the delays and the failed mark, in the earlier order until the round ends', async () => {
    const quick = await listen();
    const closed = await listen();
    const gate = await startGate();
    cleanup.push(() => quick.close(), () => gate.stop());
    const link = (n: number, port: number, name: string) =>
      `vless://2f1e4b9a-1c3d-4e5f-8a7b-0c1d2e3f4a5${n}@${HOST}:${port}` +
      `?encryption=none&security=tls&type=tcp&sni=loop.q58.test#${name}`;

    app = await startApp({ provider: true, settings: { ping: { kind: 'tcp', timeoutMs: 20000 } } });
    await app.ready();
    const links = [link(0, portOf(quick), 'Quick'), link(1, gate.port, 'Held'), link(2, portOf(closed), 'Closed')];
    expect((await app.post('/control/provider-links', { links })).status).toBe(200);
    const url = await app.providerUrl();
    expect((await app.post('/invoke', { cmd: 'set_subscription', args: { url } })).status).toBe(200);
    await expect.poll(async () => Object.keys(await idsByName(app!)).sort()).toEqual(['Closed', 'Held', 'Quick']);
    const { Quick: q, Held: h, Closed: c } = await idsByName(app);
    const row = (id: string) => app!.page.locator(`.sidebar .loc-row[data-id="${id}"]`);
    // The refresh pings on its own once it has the list; the test's round comes after that one.
    await expect.poll(() => row(h).locator('.loc-ms').textContent()).toMatch(/^\d+ мс$/);
    await expect.poll(() => app!.page.locator('.sidebar [data-pinging-count]').count()).toBe(0);

    // Earlier pings put the closed location first and the held one last; sorted by ping.
    await new Promise<void>((r) => closed.close(() => r()));
    await app.seed({ pings: { [c]: 20, [q]: 200, [h]: 300 }, windowVisible: true });
    await app.ready();
    await app.page.locator('.sidebar [data-menu-button="sort"]').click();
    await app.page.locator('.sidebar [data-sort="ping"]').click();
    await expect.poll(() => order(app!)).toEqual([c, q, h]);
    await expect.poll(() => row(c).locator('.loc-ms').textContent()).toBe('20 мс');

    // Notes every row that shows the pinging mark at any moment.
    await app.page.evaluate(() => {
      const w = window as unknown as { __pingingSeen: Set<string> };
      w.__pingingSeen = new Set();
      const note = () =>
        document
          .querySelectorAll<HTMLElement>('.sidebar .loc-row:not([data-auto])')
          .forEach((r) => r.querySelector('.loc-spinner') && w.__pingingSeen.add(r.dataset.id!));
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    const pingingSeen = () =>
      app!.page.evaluate(() => [...(window as unknown as { __pingingSeen: Set<string> }).__pingingSeen].sort());

    await gate.hold();
    await app.page.locator('.sidebar [data-action="ping-all"]').click();
    // Every row pings, then the quick and the closed ones come in while the held one still pings.
    await expect.poll(pingingSeen).toEqual([c, q, h].sort());
    await expect.poll(() => row(q).locator('.loc-ms').textContent()).toMatch(/^\d+ мс$/);
    await expect.poll(() => row(c).locator('.loc-ms').textContent()).toBe('×');
    expect(await row(h).locator('.loc-spinner').count()).toBe(1);
    expect(await app.page.locator('.sidebar [data-pinging-count]').getAttribute('data-pinging-count')).toBe('1');
    expect(await app.page.locator('.sidebar [data-action="ping-all"]').isDisabled()).toBe(true);
    expect(await order(app)).toEqual([c, q, h]);
    await app.screenshot('locations-real-round-night-ru-1160');

    // Let the held connection through: the round ends and the list sorts by the new delays, the
    // failed location last.
    await gate.open();
    await expect.poll(() => row(h).locator('.loc-ms').textContent()).toMatch(/^\d+ мс$/);
    await expect.poll(() => app!.page.locator('.sidebar [data-pinging-count]').count()).toBe(0);
    await expect.poll(() => order(app!)).toEqual([q, h, c]);
    expect(await row(c).locator('.loc-ms').textContent()).toBe('×');
  });
});
