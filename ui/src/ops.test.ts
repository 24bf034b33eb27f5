import { describe, expect, it } from 'vitest';
import { noBridge, type Bridge } from './bridge';
import { makeOps, type Operations } from './ops';

describe('operations', () => {
  const sent: [string, unknown][] = [];
  const recording: Bridge = {
    ...noBridge,
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      sent.push([cmd, args]);
      return Promise.resolve(null as T);
    },
  };
  const ops = makeOps(() => recording);

  // The argument names are the dispatcher's: a wrong case or name is a refused command.
  const cases: [(o: Operations) => Promise<unknown>, string, Record<string, unknown>][] = [
    [(o) => o.getSnapshot(), 'get_snapshot', {}],
    [(o) => o.saveSettings({ language: 'en' }), 'save_settings', { settings: { language: 'en' } }],
    [(o) => o.removeSubscription(null), 'remove_subscription', { id: null }],
    [(o) => o.selectNode(null), 'select_node', { id: null }],
    [(o) => o.importLocalConfigs('vless://x', 'a.txt'), 'import_local_configs', { text: 'vless://x', fileName: 'a.txt' }],
    [(o) => o.relaunchAsAdmin(true), 'relaunch_as_admin', { connectAfter: true }],
    [(o) => o.resolveConflicts([12, 34], false), 'resolve_conflicts', { kill: [12, 34], disableProxy: false }],
    [(o) => o.testDns('9.9.9.9', true), 'test_dns', { address: '9.9.9.9', direct: true }],
    [(o) => o.trafficHistory(), 'traffic_history', { since: null }],
    [(o) => o.trafficHistory(5), 'traffic_history', { since: 5 }],
    [(o) => o.addRouteRule('example.com', 'proxy'), 'add_route_rule', { host: 'example.com', target: 'proxy' }],
    [(o) => o.uiError('TypeError: x'), 'ui_error', { message: 'TypeError: x' }],
    [(o) => o.udpCheck(5), 'udp_check', { seconds: 5 }],
    [(o) => o.checkSite('example.com'), 'check_site', { input: 'example.com' }],
    [(o) => o.openExternal('https://example.com'), 'open_external', { url: 'https://example.com' }],
    [(o) => o.phoneStepLocation(-1), 'phone_step_location', { step: -1 }],
  ];
  for (const [run, cmd, args] of cases) {
    it(`${cmd} ${JSON.stringify(args)}`, async () => {
      sent.length = 0;
      await run(ops);
      expect(sent).toEqual([[cmd, args]]);
    });
  }
});

describe('command calls', () => {
  // The sources outside the transport and these operations reach the program only through `ops`,
  // so every command the interface sends has one function with the dispatcher's argument names.
  const sources = import.meta.glob<string>(['./**/*.{ts,tsx}', '!./**/*.test.{ts,tsx}', '!./testing/**'], {
    query: '?raw',
    import: 'default',
    eager: true,
  });

  it('finds the sources', () => {
    expect(Object.keys(sources)).toContain('./home/panels.tsx');
  });

  it('no module but the transport and the operations invokes a command', () => {
    const direct = Object.entries(sources)
      .filter(([path]) => path !== './bridge.ts' && path !== './ops.ts')
      .filter(([, text]) => /\.invoke\s*[<(]/.test(text))
      .map(([path]) => path);
    expect(direct).toEqual([]);
  });
});
