/// <reference types="node" />
// The diagnostics and speed diagnosis dialogs in a real browser, with the later subsystems'
// commands answered from the fixtures: the checks and a remedy, the UDP line test surviving a
// closed dialog, the repairs stopping at a refused elevation, one speed run shared by two
// openings; the repairs run for real with the system tools' stand-ins; the health checks, the
// support report and the direct DNS pick run for real against loopback stand-ins of the public
// servers; and how the log and both dialogs look, night and day, Russian and English.
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { SMALLEST_WINDOW, startApp, type App } from './harness';
import { expected, expectedPlural } from './texts';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const fixture = (name: string) => JSON.parse(fs.readFileSync(path.resolve(__dirname, '../fixtures', name + '.json'), 'utf8'));
const invoked = async (a: App, cmd: string) => (await a.invokes()).filter((i) => i.cmd === cmd);
const dialog = (a: App, kind: string) => a.page.locator(`[data-dialog="${kind}"] [role="dialog"]`);
const openDiagnostics = async (a: App) => {
  await a.page.locator('.diag-slot button').click();
  await dialog(a, 'diagnostics').waitFor();
};

describe('diagnostics dialog', () => {
  it('runs the checks and a remedy, keeps a UDP test across closing, stops repairs at a refused elevation', async () => {
    app = await startApp({
      before: async (a) => {
        await a.answer('run_diagnostics', { value: fixture('run_diagnostics-problems'), times: 1 });
        await a.answer('run_diagnostics', { value: fixture('run_diagnostics-all-good') });
        await a.answer('pick_direct_dns', { value: fixture('pick_direct_dns-picked') });
        await a.answer('system_check', { value: fixture('system_check-findings') });
        await a.answer('udp_check', { value: fixture('udp_check-location-unstable') });
        await a.answer('repair_system', { value: fixture('repair_system-done'), times: 1 });
        await a.answer('repair_system', { rejection: fixture('repair_system-error-elevation-cancelled'), times: 1 });
        await a.answer('repair_system', { value: fixture('repair_system-reboot') });
      },
    });
    await app.ready();
    const page = app.page;
    const d = dialog(app, 'diagnostics');
    await openDiagnostics(app);

    // The checks: texts per item, actions only where they apply, the summary.
    const item = (id: string) => d.locator(`[data-check="${id}"]`);
    await item('clock').waitFor();
    expect(await item('clock').locator('.check-detail').innerText()).toBe(
      expected('ru', 'diag.clock.problem', {
        direction: expected('ru', 'diag.clock.behind'),
        amount: expectedPlural('ru', 'diag.clock.minutes', 2),
      }),
    );
    expect(await item('admin').locator('.check-detail').innerText()).toBe(expected('ru', 'diag.admin.skipped'));
    expect(await item('traffic').locator('.check-detail').innerText()).toBe(expected('ru', 'diag.needsConnection'));
    expect(await item('cores').locator('.check-detail').count()).toBe(0);
    expect(await d.locator('.check-action').evaluateAll((b) => b.map((x) => x.getAttribute('data-action')))).toEqual([
      'pick_dns',
      'time_settings',
      'fix_tcp_tuning',
      'connect',
    ]);
    expect(await d.locator('[data-summary]').innerText()).toBe(`${expectedPlural('ru', 'diag.summary', 2)} ${expected('ru', 'diag.summaryHint')}`);

    // A remedy notes its result and the checks run again, keeping the note.
    await item('direct_dns').locator('[data-action="pick_dns"]').click();
    await d.getByText(expected('ru', 'dns.picked', { address: fixture('pick_direct_dns-picked') })).waitFor();
    await expect.poll(() => d.locator('[data-summary]').innerText()).toBe(expected('ru', 'diag.allGood'));
    expect((await invoked(app, 'run_diagnostics')).length).toBe(2);
    expect(await item('connection').locator('.check-detail').innerText()).toBe('🇩🇪 Germany');

    // The UDP test goes on while the dialog is closed; opened again it shows the seconds left.
    await app.hold('udp_check');
    const lineButton = d.locator('[data-action="line"]');
    expect(await lineButton.innerText()).toBe(expected('ru', 'line.run'));
    await lineButton.click();
    await app.waitHeld('udp_check');
    await page.keyboard.press('Escape');
    await d.waitFor({ state: 'detached' });
    await openDiagnostics(app);
    const left = await lineButton.innerText();
    const s = Number(/\d+/.exec(left)?.[0]);
    expect(s).toBeGreaterThan(0);
    expect(s).toBeLessThanOrEqual(20);
    expect(left).toBe(expected('ru', 'line.left', { s }));
    expect(await lineButton.isDisabled()).toBe(true);
    await app.release('udp_check');
    const verdict = d.locator('.verdict-line');
    await verdict.waitFor();
    expect(await verdict.innerText()).toBe(expected('ru', 'line.verdict.locationUnstable'));
    expect(await d.locator('.line-path[data-verdict="poor"] dd').first().innerText()).toBe('6,3% (5/80)');
    expect(await lineButton.innerText()).toBe(expected('ru', 'line.again'));
    expect((await invoked(app, 'udp_check')).map((i) => i.args)).toEqual([{ seconds: 20 }]);

    // The system check: findings, then three repairs whose second is refused.
    const system = d.locator('[data-section="system"]');
    await system.locator('[data-kind="security"]').waitFor();
    expect(await system.locator('[data-kind="security"] .check-name').innerText()).toBe(expected('ru', 'sys.security', { items: 'Kaspersky', count: 1 }));
    expect(await system.locator('[data-kind="hosts"] .finding-items li').count()).toBe(2);
    for (const fix of ['dns_flush', 'time_resync', 'winsock_reset']) await system.locator(`[data-fix="${fix}"] input`).check();
    const checksBefore = (await invoked(app, 'system_check')).length;
    await system.locator('[data-action="repair"]').click();
    await expect.poll(async () => (await invoked(app!, 'system_check')).length).toBe(checksBefore + 1);
    expect((await invoked(app, 'repair_system')).map((i) => i.args)).toEqual([{ fix: 'dns_flush' }, { fix: 'time_resync' }]);
    expect(await system.locator('[data-fix="dns_flush"]').getAttribute('data-mark')).toBe('done');
    expect(await system.locator('[data-fix="time_resync"]').getAttribute('data-mark')).toBe('failed');
    expect(await system.locator('[data-fix="winsock_reset"]').getAttribute('data-mark')).toBeNull();
    expect(await system.locator('[data-fix="time_resync"] .error-text').innerText()).toBe(expected('ru', 'error.elevation_cancelled'));
    expect(await system.locator('input:checked').count()).toBe(0);
  });

  it('runs the repairs through the program: a DNS flush, a refused elevation stops the rest, the TCP repair kept off', async () => {
    app = await startApp({
      machine: {
        tools: ['ipconfig.exe', 'netsh.exe', 'WindowsPowerShell\\v1.0\\powershell.exe'],
        program: 'C:\\Program Files\\Q58 VPN\\tarvel_vpn.exe',
        // Group policy keeps auto-tuning off after netsh.
        knobs: { 'powershell.exe': { stdout: [{ when: '', text: 'policy:Disabled' }] } },
      },
      before: async (a) => {
        await a.answer('run_diagnostics', { value: fixture('run_diagnostics-problems') });
        await a.answer('system_check', { value: fixture('system_check-findings') });
        const scripted = await a.post('/control/elevation', { answers: ['decline'] });
        expect(scripted.status).toBe(200);
      },
    });
    await app.ready();
    const d = dialog(app, 'diagnostics');
    await openDiagnostics(app);

    // dns_flush runs ipconfig.exe here; time_resync asks for elevation, which is declined, and
    // winsock_reset is not tried.
    const system = d.locator('[data-section="system"]');
    await system.locator('[data-kind="security"]').waitFor();
    for (const fix of ['dns_flush', 'time_resync', 'winsock_reset']) await system.locator(`[data-fix="${fix}"] input`).check();
    await system.locator('[data-action="repair"]').click();
    await expect.poll(() => system.locator('[data-fix="time_resync"]').getAttribute('data-mark')).toBe('failed');
    expect(await system.locator('[data-fix="dns_flush"]').getAttribute('data-mark')).toBe('done');
    expect(await system.locator('[data-fix="winsock_reset"]').getAttribute('data-mark')).toBeNull();
    expect(await system.locator('[data-fix="time_resync"] .error-text').innerText()).toBe(expected('ru', 'error.elevation_cancelled'));
    const recorded = (await (await fetch(app.bridge.origin + '/control/recorded')).json()) as { shellExecuteEx: unknown[] };
    expect(recorded.shellExecuteEx).toEqual([
      { verb: 'runas', file: 'C:\\Program Files\\Q58 VPN\\q58-service.exe', parameters: 'repair time_resync', show: 0 },
    ]);

    // The TCP repair: netsh through the prompt, then the check still reads the policy's level.
    await d.locator('[data-action="fix_tcp_tuning"]').click();
    await d.getByText(expected('ru', 'diag.tcp_tuning.notFixed')).waitFor();
    expect((await invoked(app, 'fix_tcp_tuning')).length).toBe(1);
  });

  it('runs one speed diagnosis for two openings, then shows its verdict, rows and bars', async () => {
    app = await startApp({
      before: async (a) => {
        await a.answer('run_diagnostics', { value: fixture('run_diagnostics-all-good') });
        await a.answer('system_check', { value: fixture('system_check-clean') });
        await a.answer('diagnose_speed', { value: fixture('diagnose_speed-disconnected'), times: 1 });
        await a.answer('diagnose_speed', { value: fixture('diagnose_speed-tcp-window-policy'), times: 1 });
      },
    });
    await app.ready();
    const page = app.page;
    await app.hold('diagnose_speed');
    await openDiagnostics(app);
    const speed = dialog(app, 'speed');
    const openSpeed = async () => {
      await dialog(app!, 'diagnostics').locator('[data-action="speed"]').click();
      await speed.waitFor();
    };
    await openSpeed();
    await app.waitHeld('diagnose_speed');
    for (const p of fixture('speed-diag-progress-disconnected')) await app.emit('speed-diag-progress', p);
    const step = (name: string) => speed.locator(`[data-step="${name}"]`);
    await expect.poll(() => step('server').getAttribute('data-state')).toBe('done');
    // Not connected: the finished tunnel step reads as skipped.
    expect(await step('tunnel').getAttribute('data-state')).toBe('skipped');
    expect(await step('tunnel').innerText()).toContain(expected('ru', 'speed.step.skipped'));
    expect(await step('download_direct').getAttribute('data-state')).toBe('running');
    expect(await step('download_vpn').getAttribute('data-state')).toBe('waiting');

    // Closed and opened again during the run: it joins the run and its steps.
    await page.keyboard.press('Escape');
    await speed.waitFor({ state: 'detached' });
    await openSpeed();
    expect(await step('server').getAttribute('data-state')).toBe('done');
    expect((await invoked(app, 'diagnose_speed')).length).toBe(1);
    await app.release('diagnose_speed');

    const box = speed.locator('.verdict-box');
    await box.waitFor();
    expect(await box.getAttribute('data-verdict')).toBe('dns_slow');
    expect(await box.locator('.verdict-actions button').evaluateAll((b) => b.map((x) => x.getAttribute('data-action')))).toEqual([
      'change_direct_dns',
      'connect',
    ]);
    expect(await speed.locator('[data-row="dnsDirect"] .speed-row-value').innerText()).toBe(expected('ru', 'speed.noReply'));
    expect(await speed.locator('[data-row="server"] .speed-row-value').innerText()).toBe(
      [expected('ru', 'tip.ms', { ms: 71 }), expected('ru', 'speed.jitter', { ms: 14 }), expected('ru', 'speed.loss', { percent: 40 })].join(' · '),
    );
    expect(await speed.locator('[data-row="tunnel"]').count()).toBe(0);
    expect(await speed.locator('[data-bar="direct"] .mono').innerText()).toBe(expected('ru', 'speed.mbit', { value: '143' }));
    expect(await speed.locator('[data-bar="vpn"]').count()).toBe(0);
    expect(await speed.locator('[data-note]').evaluateAll((n) => n.map((x) => x.getAttribute('data-note')))).toEqual([
      'not_connected',
      'dns_direct_failed',
    ]);

    // Again: a window capped by policy shows the policy hint.
    await speed.locator('[data-action="rerun"]').click();
    await expect.poll(() => box.getAttribute('data-verdict')).toBe('tcp_window_capped');
    expect(await box.locator('.verdict-hint').innerText()).toBe(expected('ru', 'speed.verdict.tcp_window_capped.hint.policy'));
    expect((await invoked(app, 'diagnose_speed')).length).toBe(2);
  });
});

// A STUN server on 127.0.0.1 that answers each Binding Request with the sender's XOR-MAPPED-ADDRESS.
async function stunResponder(): Promise<{ port: number; requests: Buffer[]; close: () => Promise<void> }> {
  const socket = dgram.createSocket('udp4');
  const requests: Buffer[] = [];
  socket.on('message', (msg, from) => {
    requests.push(Buffer.from(msg));
    if (msg.length < 20 || msg.readUInt16BE(0) !== 0x0001) return;
    const answer = Buffer.alloc(32);
    answer.writeUInt16BE(0x0101, 0);
    answer.writeUInt16BE(12, 2);
    msg.copy(answer, 4, 4, 20);
    answer.writeUInt16BE(0x0020, 20);
    answer.writeUInt16BE(8, 22);
    answer.writeUInt16BE(0x0001, 24);
    answer.writeUInt16BE(from.port ^ 0x2112, 26);
    const ip = from.address.split('.').reduce((n, o) => n * 256 + Number(o), 0);
    answer.writeUInt32BE((ip ^ 0x2112a442) >>> 0, 28);
    socket.send(answer, from.port, from.address);
  });
  await new Promise<void>((resolve) => socket.bind(0, '127.0.0.1', () => resolve()));
  return { port: socket.address().port, requests, close: () => new Promise<void>((resolve) => socket.close(() => resolve())) };
}

describe('UDP line test through the program', () => {
  // The walk of a machine whose network answers nothing: the STUN server's name leads nowhere.
  it('shows a direct path without answers as down and the unmeasured tunnel as not measured', async () => {
    app = await startApp({
      viewport: SMALLEST_WINDOW,
      before: async (a) => {
        await a.answer('run_diagnostics', { value: fixture('run_diagnostics-all-good') });
        await a.answer('system_check', { value: fixture('system_check-clean') });
      },
    });
    await app.ready();
    await openDiagnostics(app);
    const d = dialog(app, 'diagnostics');
    await d.locator('[data-action="line"]').click();
    const verdict = d.locator('.verdict-line');
    await verdict.waitFor();
    const paths = d.locator('.line-path');
    expect(await paths.nth(0).getAttribute('data-verdict')).toBe('down');
    expect(await paths.nth(0).locator('.dg-badge').innerText()).toBe(expected('ru', 'line.status.down'));
    expect(await paths.nth(0).locator('dd').first().innerText()).toBe('100,0% (80/80)');
    expect(await paths.nth(1).getAttribute('data-verdict')).toBe('none');
    expect(await paths.nth(1).locator('p').innerText()).toBe(expected('ru', 'speed.notMeasured'));
    // Only the direct path was measured: the verdict says just that.
    expect(await verdict.getAttribute('data-verdict')).toBe('notConnected');
    expect(await verdict.innerText()).toBe(expected('ru', 'line.verdict.notConnected'));
    await d.locator('[data-section="line"]').scrollIntoViewIfNeeded();
    await app.screenshot('diagnostics-line-no-answer-narrow-ru');
  });

  it('measures the direct line against the STUN server and shows the tunnel as not connected', async () => {
    const stun = await stunResponder();
    try {
      app = await startApp({
        // The program's STUN server name leads to the test's responder; nothing else leaves loopback.
        engine: { map: { 'stun.l.google.com:3478': stun.port } },
        before: async (a) => {
          await a.answer('run_diagnostics', { value: fixture('run_diagnostics-all-good') });
          await a.answer('system_check', { value: fixture('system_check-clean') });
        },
      });
      await app.ready();
      await openDiagnostics(app);
      const d = dialog(app, 'diagnostics');
      await d.locator('[data-action="line"]').click();
      // Twenty seconds of requests and the wait for late answers.
      const verdict = d.locator('.verdict-line');
      await verdict.waitFor({ timeout: 45_000 });
      expect(await verdict.getAttribute('data-verdict')).toBe('notConnected');
      expect(await verdict.innerText()).toBe(expected('ru', 'line.verdict.notConnected'));
      const paths = d.locator('.line-path');
      expect(await paths.count()).toBe(2);
      expect(await paths.nth(0).getAttribute('data-verdict')).not.toBe('none');
      expect(await paths.nth(0).locator('dd').first().innerText()).toMatch(/\(\d+\/80\)$/);
      expect(await paths.nth(1).getAttribute('data-verdict')).toBe('none');
      expect(await paths.nth(1).locator('dl').count()).toBe(0);
      expect(await paths.nth(1).locator('p').innerText()).toBe(expected('ru', 'speed.notMeasured'));
      expect((await invoked(app, 'udp_check')).map((i) => i.args)).toEqual([{ seconds: 20 }]);
      // Four Binding Requests a second, each with an id of its own.
      expect(stun.requests.length).toBe(80);
      for (const r of stun.requests) expect(r.subarray(0, 8).toString('hex')).toBe('000100002112a442');
      expect(new Set(stun.requests.map((r) => r.subarray(8).toString('hex'))).size).toBe(80);
    } finally {
      await stun.close();
    }
  }, 90_000);
});

// The speed diagnosis's public endpoints, each sent by the bridge's door to the test's servers.
const speedHosts = ['speedtest.selectel.ru', 'speed.cloudflare.com', 'speed.hetzner.de'];

describe('speed diagnosis through the program', () => {
  it('runs the real diagnosis while disconnected, shows seven steps and a verdict, and a second opening joins it', async () => {
    // The download hosts' certificate, made for this run only.
    const certs = fs.mkdtempSync(path.join(os.tmpdir(), 'q58-speed-tls-'));
    const at = (name: string) => path.join(certs, name);
    const openssl = (...args: string[]) => execFileSync('openssl', args, { stdio: 'ignore' });
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    openssl('req', '-x509', ...ec, '-keyout', at('ca.key'), '-out', at('ca.pem'), '-days', '2', '-subj', '/CN=Q58 speed test CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    openssl('req', ...ec, '-keyout', at('host.key'), '-out', at('host.csr'), '-subj', `/CN=${speedHosts[0]}`);
    fs.writeFileSync(at('host.ext'), `subjectAltName=${speedHosts.map((h) => `DNS:${h}`).join(',')}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
    openssl('x509', '-req', '-in', at('host.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial',
      '-out', at('host.pem'), '-days', '2', '-extfile', at('host.ext'));

    // The download hosts serve a short body to every request; the internet targets' connects end
    // there too.
    const downloads: string[] = [];
    const server = https.createServer({ key: fs.readFileSync(at('host.key')), cert: fs.readFileSync(at('host.pem')) }, (req, res) => {
      downloads.push(`${req.headers.host ?? ''}${req.url ?? ''}`);
      res.end(Buffer.alloc(64 * 1024, 120));
    });
    // The direct DNS server answers every query.
    const dns = dgram.createSocket('udp4');
    dns.on('message', (query, from) => {
      const reply = dnsReply(query);
      if (reply) dns.send(reply, from.port, from.address);
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    await new Promise<void>((r) => dns.bind(0, '127.0.0.1', r));
    const httpsPort = (server.address() as net.AddressInfo).port;
    try {
      app = await startApp({
        engine: {
          map: {
            'example.com:443': httpsPort,
            '1.1.1.1:443': httpsPort,
            '77.88.8.8:53': dns.address().port,
            ...Object.fromEntries(speedHosts.map((h) => [`${h}:443`, httpsPort])),
          },
          ca: at('ca.pem'),
        },
        before: async (a) => {
          await a.answer('run_diagnostics', { value: fixture('run_diagnostics-all-good') });
          await a.answer('system_check', { value: fixture('system_check-clean') });
        },
      });
      await app.ready();
      const page = app.page;
      // The run goes for real; its answer waits until the dialog has been closed and opened again.
      await app.hold('diagnose_speed');
      await openDiagnostics(app);
      const speed = dialog(app, 'speed');
      const openSpeed = async () => {
        await dialog(app!, 'diagnostics').locator('[data-action="speed"]').click();
        await speed.waitFor();
      };
      await openSpeed();
      await app.waitHeld('diagnose_speed');
      const steps = speed.locator('[data-step]');
      const stepNames = ['local', 'internet', 'server', 'dns', 'tunnel', 'download_direct', 'download_vpn'];
      expect((await steps.evaluateAll((s) => s.map((x) => x.getAttribute('data-step')))).sort()).toEqual([...stepNames].sort());
      // Every progress event arrived before the answer; without a connection the tunnel is skipped.
      const states = () => steps.evaluateAll((s) => Object.fromEntries(s.map((x) => [x.getAttribute('data-step'), x.getAttribute('data-state')])));
      await expect.poll(states).toEqual(
        Object.fromEntries(stepNames.map((n) => [n, n === 'tunnel' || n === 'download_vpn' ? 'skipped' : 'done'])),
      );

      // Closed and opened again during the run: it joins the run and its steps.
      await page.keyboard.press('Escape');
      await speed.waitFor({ state: 'detached' });
      await openSpeed();
      expect(await speed.locator('[data-step="download_direct"]').getAttribute('data-state')).toBe('done');
      expect((await invoked(app, 'diagnose_speed')).length).toBe(1);
      await app.release('diagnose_speed');

      const box = speed.locator('.verdict-box');
      await box.waitFor();
      expect(await box.getAttribute('data-verdict')).toBeTruthy();
      expect(await speed.locator('[data-note="not_connected"]').count()).toBe(1);
      expect(await speed.locator('[data-bar="vpn"]').count()).toBe(0);
      // The direct download reached the first host's stand-in.
      expect(downloads.length).toBeGreaterThan(0);
      expect(downloads[0]).toBe(`${speedHosts[0]}/100MB`);
      expect((await invoked(app, 'diagnose_speed')).length).toBe(1);
    } finally {
      server.close();
      dns.close();
      fs.rmSync(certs, { recursive: true, force: true });
    }
  }, 60_000);
});

describe('system check through the program', () => {
  it("shows the machine's findings in their order and runs a chosen repair", async () => {
    const local = 'C:\\Users\\me\\AppData\\Local';
    const extension = { path: 'abc\\1.0_0', manifest: { name: 'Proxy Switch', permissions: ['proxy', 'storage'] } };
    app = await startApp({
      machine: {
        tools: ['ipconfig.exe'],
        env: { LOCALAPPDATA: local, https_proxy: 'http://127.0.0.1:3128' },
        files: {
          'C:\\Windows\\System32\\drivers\\etc\\hosts': '127.0.0.1 localhost\n203.0.113.7 youtube.com\n',
          [`${local}\\Google\\Chrome\\User Data\\Default\\Preferences`]: JSON.stringify({
            extensions: { settings: { abc: extension } },
          }),
        },
      },
      before: async (a) => {
        await a.answer('run_diagnostics', { value: fixture('run_diagnostics-all-good') });
        expect((await a.post('/control/service', { name: 'kavfs', state: 'running' })).status).toBe(200);
      },
    });
    await app.ready();
    await openDiagnostics(app);
    const system = dialog(app, 'diagnostics').locator('[data-section="system"]');
    await system.locator('[data-kind="security"]').waitFor();
    expect(await system.locator('.finding').evaluateAll((f) => f.map((x) => x.getAttribute('data-kind')))).toEqual([
      'security',
      'hosts',
      'browser_proxy',
      'proxy_env',
    ]);
    expect(await system.locator('[data-kind="security"] .check-name').innerText()).toBe(expected('ru', 'sys.security', { items: 'Kaspersky', count: 1 }));
    expect(await system.locator('[data-kind="hosts"] .finding-items li').allInnerTexts()).toEqual(['203.0.113.7 youtube.com']);
    expect(await system.locator('[data-kind="browser_proxy"] .finding-items li').allInnerTexts()).toEqual(['Chrome: Proxy Switch']);
    expect(await system.locator('[data-kind="proxy_env"] .finding-items li').allInnerTexts()).toEqual(['https_proxy']);
    expect(await system.locator('[data-fix]').evaluateAll((f) => f.map((x) => x.getAttribute('data-fix')))).toEqual([
      'dns_flush',
      'time_resync',
      'winsock_reset',
    ]);

    await system.locator('[data-fix="dns_flush"] input').check();
    await system.locator('[data-action="repair"]').click();
    await expect.poll(() => system.locator('[data-fix="dns_flush"]').getAttribute('data-mark')).toBe('done');
    expect((await invoked(app, 'repair_system')).map((i) => i.args)).toEqual([{ fix: 'dns_flush' }]);
  });
});

// A DNS reply to `query`: its id and question, NOERROR, one A record 127.0.0.1.
function dnsReply(query: Buffer): Buffer | null {
  if (query.length < 12) return null;
  let end = 12;
  while (end < query.length && query[end] !== 0) end += query[end] + 1;
  end += 5; // the root label, type and class
  if (end > query.length) return null;
  const header = Buffer.from(query.subarray(0, 12));
  header.writeUInt16BE(0x8180, 2); // response, recursion desired and available, NOERROR
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(1, 6);
  header.writeUInt16BE(0, 8);
  header.writeUInt16BE(0, 10);
  const answer = Buffer.from([0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1]);
  return Buffer.concat([header, query.subarray(12, end), answer]);
}

describe('health checks through the program', () => {
  it('runs the checks while disconnected, saves and reveals a real report, and stores a direct DNS server that answers', async () => {
    // The authority and the update hosts' certificate, made for this run only.
    const certs = fs.mkdtempSync(path.join(os.tmpdir(), 'q58-health-tls-'));
    const at = (name: string) => path.join(certs, name);
    const openssl = (...args: string[]) => execFileSync('openssl', args, { stdio: 'ignore' });
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    openssl('req', '-x509', ...ec, '-keyout', at('ca.key'), '-out', at('ca.pem'), '-days', '2', '-subj', '/CN=Q58 health test CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    openssl('req', ...ec, '-keyout', at('host.key'), '-out', at('host.csr'), '-subj', '/CN=cdn1.q58vpn.com');
    fs.writeFileSync(at('host.ext'), 'subjectAltName=DNS:cdn1.q58vpn.com,DNS:cdn2.q58vpn.net\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
    openssl('x509', '-req', '-in', at('host.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial',
      '-out', at('host.pem'), '-days', '2', '-extfile', at('host.ext'));

    // The update hosts: every answer dated ten minutes ahead of this machine's clock.
    const asked: { method: string; host: string; url: string }[] = [];
    const updates = https.createServer({ key: fs.readFileSync(at('host.key')), cert: fs.readFileSync(at('host.pem')) }, (req, res) => {
      asked.push({ method: req.method ?? '', host: req.headers.host ?? '', url: req.url ?? '' });
      res.setHeader('date', new Date(Date.now() + 10 * 60_000).toUTCString());
      res.end('{}');
    });
    // The test's DNS server: silent until the test lets it answer.
    let answering = false;
    const questions: number[] = [];
    const dns = dgram.createSocket('udp4');
    dns.on('message', (query, from) => {
      questions.push(query.length);
      const reply = answering ? dnsReply(query) : null;
      if (reply) dns.send(reply, from.port, from.address);
    });
    await new Promise<void>((r) => updates.listen(0, '127.0.0.1', r));
    await new Promise<void>((r) => dns.bind(0, '127.0.0.1', r));
    const httpsPort = (updates.address() as net.AddressInfo).port;
    const dnsPort = dns.address().port;
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'q58-health-home-'));
    try {
      app = await startApp({
        // Advanced: the settings screen has its DNS tab.
        settings: { advanced: true, mode: 'system_proxy', dns: { direct: `udp://127.0.0.1:${dnsPort}` } },
        engine: {
          map: {
            'cdn1.q58vpn.com:443': httpsPort,
            'cdn2.q58vpn.net:443': httpsPort,
            // The automatic direct presets race the current server: the first answers too, those
            // over HTTPS meet a server whose certificate does not name them.
            '77.88.8.8:53': dnsPort,
            '77.88.8.8:443': httpsPort,
            '1.1.1.1:443': httpsPort,
            '8.8.8.8:443': httpsPort,
          },
          ca: at('ca.pem'),
        },
        // The report goes into this user's Downloads.
        machine: { env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } },
      });
      await app.ready();
      const page = app.page;
      const d = dialog(app, 'diagnostics');
      await openDiagnostics(app);
      const item = (id: string) => d.locator(`[data-check="${id}"]`);
      await d.locator('[data-summary]').waitFor();

      // Every check in its order; without a connection the four checks of the tunnel are skipped.
      expect(await d.locator('.check-item').evaluateAll((c) => c.map((x) => x.getAttribute('data-check')))).toEqual([
        'cores',
        'direct_dns',
        'clock',
        'subscription',
        'admin',
        'conflicts',
        'connection',
        'mode',
        'adapter',
        'traffic',
        'leak',
      ]);
      for (const id of ['mode', 'adapter', 'traffic', 'leak']) {
        expect(await item(id).getAttribute('data-status')).toBe('skipped');
        expect(await item(id).locator('.check-detail').innerText()).toBe(expected('ru', 'diag.needsConnection'));
      }
      // The clock from the first update host's date: this machine is ten minutes behind it.
      expect(await item('clock').getAttribute('data-status')).toBe('problem');
      expect(await item('clock').locator('.check-detail').innerText()).toBe(
        expected('ru', 'diag.clock.problem', {
          direction: expected('ru', 'diag.clock.behind'),
          amount: expectedPlural('ru', 'diag.clock.minutes', 10),
        }),
      );
      expect(asked).toEqual([{ method: 'HEAD', host: 'cdn1.q58vpn.com', url: '/app/resource/q58/update/cdn1/latest.json' }]);
      // The current direct server was asked and kept silent.
      expect(await item('direct_dns').getAttribute('data-status')).toBe('problem');
      expect(questions.length).toBeGreaterThan(0);
      // The engines' data files are missing beside the stand-in xray.exe (reinstalling is no
      // button); the system proxy needs no rights; the program is not connected.
      expect(await item('cores').getAttribute('data-status')).toBe('problem');
      expect(await d.locator('.check-action').evaluateAll((b) => b.map((x) => x.getAttribute('data-action')))).toEqual([
        'pick_dns',
        'time_settings',
        'connect',
      ]);

      // The report: written into Downloads, then shown selected by the explorer.
      await d.locator('[data-action="bundle"]').click();
      const toast = page.locator('.toast');
      await toast.locator('.toast-action', { hasText: expected('ru', 'logs.reveal') }).waitFor();
      const saved = fs.readdirSync(path.join(home, 'Downloads'));
      expect(saved).toHaveLength(1);
      expect(saved[0]).toMatch(/^q58-vpn-report-\d{8}-\d{6}\.zip$/);
      const report = path.join(home, 'Downloads', saved[0]);
      expect(fs.statSync(report).size).toBeGreaterThan(0);
      await toast.locator('.toast-action', { hasText: expected('ru', 'logs.reveal') }).click();
      const starts = async () =>
        ((await (await fetch(app!.bridge.origin + '/control/recorded')).json()) as { processStarts: { program: string; arguments: string }[] })
          .processStarts;
      await expect.poll(async () => (await starts()).length).toBe(1);
      expect((await starts())[0]).toEqual({ program: 'C:\\Windows\\explorer.exe', arguments: `/select,"${report}"` });

      // The pick: the current server answers now and wins over the presets that answer too; it is
      // stored in its plain form, and the checks run again with it.
      answering = true;
      await item('direct_dns').locator('[data-action="pick_dns"]').click();
      const stored = `127.0.0.1:${dnsPort}`;
      await d.getByText(expected('ru', 'dns.picked', { address: stored })).waitFor();
      expect((await app.programSettings()).dns).toMatchObject({ direct: stored });
      await expect.poll(() => item('direct_dns').getAttribute('data-status')).toBe('ok');
      expect(await item('direct_dns').locator('.check-detail').innerText()).toMatch(new RegExp(`^${stored.replace(/\./g, '\\.')} · \\d+ ms$`));

      // The settings screen shows the stored server.
      await page.keyboard.press('Escape');
      await d.waitFor({ state: 'detached' });
      await page.locator('.nav .nav-item').nth(3).click();
      await page.locator('[data-tab="dns"]').click();
      expect(await page.locator('[data-dns-role="direct"] [data-dns-label]').innerText()).toBe(`${expected('ru', 'dns.customName')}: ${stored}`);
    } finally {
      updates.close();
      dns.close();
      fs.rmSync(certs, { recursive: true, force: true });
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});

const looks: { mode: 'night' | 'day'; lang: 'ru' | 'en' }[] = [
  { mode: 'night', lang: 'ru' },
  { mode: 'day', lang: 'ru' },
  { mode: 'night', lang: 'en' },
  { mode: 'day', lang: 'en' },
];

// Lines that show every mark: an explained engine error, a warning, an app failure.
function logLines(now: number) {
  return [
    { ts: now - 9000, source: 'app', text: 'Подключение к 🇩🇪 Germany (VLESS, Reality)' },
    { ts: now - 8000, source: 'xray', text: '2025/01/02 03:04:05.123456 [Info] transport/internet/tcp: listening TCP on 127.0.0.1:10808' },
    { ts: now - 7000, source: 'xray', text: 'time="2025-01-02T03:04:05Z" level=error msg="dial tcp 203.0.113.10:443: i/o timeout"' },
    { ts: now - 6000, source: 'sing-box', text: '+0000 2025-01-02 03:04:06 WARN[0012] outbound/vless[proxy]: remote error: tls: handshake failure' },
    { ts: now - 5000, source: 'app', text: 'Не удалось запустить ядро: процесс завершился с кодом 1' },
    { ts: now - 4000, source: 'mihomo', text: 'time="2025-01-02T03:04:07Z" level=info msg="[TCP] 127.0.0.1:51234 --> example.com:443 match Match using Proxy"' },
  ];
}

describe('looks', () => {
  for (const look of looks) {
    it(`shows the log and both dialogs with results, ${look.mode}, ${look.lang}`, async () => {
      const name = (what: string, width: number) => `${what}-${look.mode}-${look.lang}-${width}`;
      app = await startApp({
        before: async (a) => {
          const snapshot = (await (await a.post('/invoke', { cmd: 'get_snapshot', args: {} })).json()) as Record<string, unknown>;
          const settings = { ...(snapshot.settings as Record<string, unknown>), theme: look.mode, language: look.lang };
          await a.answer('get_snapshot', { value: { ...snapshot, settings }, times: 1 });
          await a.answer('run_diagnostics', { value: fixture('run_diagnostics-problems') });
          await a.answer('system_check', { value: fixture('system_check-findings') });
          await a.answer('udp_check', { value: fixture('udp_check-location-unstable') });
          await a.answer('diagnose_speed', { value: fixture('diagnose_speed-tcp-window-policy') });
        },
      });
      await app.ready();
      const page = app.page;
      await expect.poll(() => page.getAttribute('html', 'lang')).toBe(look.lang);
      // `prepare` runs again after each width change (scrolling a dialog, say).
      const both = async (what: string, prepare: () => Promise<unknown> = async () => undefined) => {
        for (const width of [1160, 380]) {
          await page.setViewportSize({ width, height: 780 });
          await prepare();
          await app!.screenshot(name(what, width));
        }
        await page.setViewportSize({ width: 1160, height: 780 });
      };

      await page.locator('.nav-item').nth(4).click();
      const now = await page.evaluate(() => Date.now());
      for (const l of logLines(now)) await app.emit('log', l);
      await expect.poll(() => page.locator('.log-explain').count()).toBe(2);
      await both('logs-explained');

      await openDiagnostics(app);
      const d = dialog(app, 'diagnostics');
      await d.locator('[data-check="clock"]').waitFor();
      await d.locator('[data-action="line"]').click();
      await d.locator('.verdict-line').waitFor();
      await d.locator('[data-section="system"] [data-kind="security"]').waitFor();
      const scrollTo = (section: string) => () =>
        d.evaluate((box, sel) => {
          const el = sel ? box.querySelector(`[data-section="${sel}"]`) : null;
          box.scrollTop = el ? el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop - 12 : 0;
        }, section);
      await both('diagnostics-results', scrollTo(''));
      await both('diagnostics-line', scrollTo('line'));
      await both('diagnostics-system', scrollTo('system'));

      await d.locator('[data-action="speed"]').click();
      await dialog(app, 'speed').locator('.verdict-box').waitFor();
      await both('speed-results');
    });
  }
});
