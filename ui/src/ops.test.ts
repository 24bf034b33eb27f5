import { describe, expect, it } from 'vitest';
import { noBridge, type Bridge } from './bridge';
import { commandArgTypes, commandNames, type CommandName, type Settings } from './generated/contract';
import { makeOps, type Operations } from './ops';

const sent: [string, unknown][] = [];
const recording: Bridge = {
  ...noBridge,
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
    sent.push([cmd, args]);
    return Promise.resolve(null as T);
  },
};
const ops = makeOps(() => recording);

// Whether a value is of an argument type the program's command table uses (the generated
// commandArgTypes writes them as text).
function fits(value: unknown, type: string): boolean {
  switch (type) {
    case 'string':
      return typeof value === 'string';
    case 'string | null':
      return value === null || typeof value === 'string';
    case 'boolean':
      return typeof value === 'boolean';
    case 'number':
      return Number.isFinite(value);
    case 'number | null':
      return value === null || Number.isFinite(value);
    case 'string[]':
      return Array.isArray(value) && value.every((v) => typeof v === 'string');
    case 'number[]':
      return Array.isArray(value) && value.every((v) => Number.isFinite(v));
    case 'Settings':
      return !!value && typeof value === 'object' && !Array.isArray(value);
    default:
      throw new Error(`no check for arguments of type ${type}`);
  }
}

// What is wrong with `args` as the arguments of `cmd`: members missing, of another type, or unknown.
function argumentFaults(cmd: CommandName, args: Record<string, unknown>): string[] {
  const types: Record<string, string> = commandArgTypes[cmd];
  const faults: string[] = [];
  const known = new Set<string>();
  for (const [spec, type] of Object.entries(types)) {
    const optional = spec.endsWith('?');
    const key = optional ? spec.slice(0, -1) : spec;
    known.add(key);
    if (!(key in args)) {
      if (!optional) faults.push(`${key}: missing`);
    } else if (!fits(args[key], type)) {
      faults.push(`${key}: not ${type}`);
    }
  }
  for (const key of Object.keys(args)) if (!known.has(key)) faults.push(`${key}: not an argument of ${cmd}`);
  return faults;
}

describe('operations', () => {
  // The argument names are the dispatcher's: a wrong case or name is a refused command.
  const cases: [(o: Operations) => Promise<unknown>, string, Record<string, unknown>][] = [
    [(o) => o.getSnapshot(), 'get_snapshot', {}],
    [(o) => o.saveSettings({ language: 'en' } as Settings), 'save_settings', { settings: { language: 'en' } }],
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

describe('operations against the program\'s command table', () => {
  // One call of every function (the type makes a new function need its row here).
  const settings = { language: 'en' } as Settings;
  const calls: { [K in Exclude<keyof Operations, 'call'>]: (o: Operations) => Promise<unknown> } = {
    getSnapshot: (o) => o.getSnapshot(),
    saveSettings: (o) => o.saveSettings(settings),
    setSubscription: (o) => o.setSubscription('https://example.com/sub'),
    refreshSubscription: (o) => o.refreshSubscription(),
    subscriptions: (o) => o.subscriptions(),
    localConfigs: (o) => o.localConfigs(),
    removeSubscription: (o) => o.removeSubscription('k'),
    switchSubscription: (o) => o.switchSubscription('k'),
    renameSubscription: (o) => o.renameSubscription('k', 'name'),
    importLocalConfigs: (o) => o.importLocalConfigs('vless://x', null),
    renameLocalConfig: (o) => o.renameLocalConfig('c', 'name'),
    deleteLocalConfig: (o) => o.deleteLocalConfig('c'),
    selectNode: (o) => o.selectNode('n'),
    toggleFavorite: (o) => o.toggleFavorite('n'),
    pingNode: (o) => o.pingNode('n'),
    connect: (o) => o.connect(),
    disconnect: (o) => o.disconnect(),
    pingAll: (o) => o.pingAll(),
    getLogs: (o) => o.getLogs(),
    clearLogs: (o) => o.clearLogs(),
    validateRules: (o) => o.validateRules(['domain:example.com']),
    setAutostart: (o) => o.setAutostart(true),
    relaunchAsAdmin: (o) => o.relaunchAsAdmin(false),
    openTimeSettings: (o) => o.openTimeSettings(),
    runDiagnostics: (o) => o.runDiagnostics(),
    pickDirectDns: (o) => o.pickDirectDns(),
    fixTcpTuning: (o) => o.fixTcpTuning(),
    systemCheck: (o) => o.systemCheck(),
    quitApp: (o) => o.quitApp(),
    restartApp: (o) => o.restartApp(),
    resetCertPins: (o) => o.resetCertPins(),
    testNotification: (o) => o.testNotification(),
    lanAddress: (o) => o.lanAddress(),
    checkUpdate: (o) => o.checkUpdate(),
    installUpdate: (o) => o.installUpdate(),
    testDns: (o) => o.testDns('9.9.9.9', false),
    detectConflicts: (o) => o.detectConflicts(),
    resolveConflicts: (o) => o.resolveConflicts([1], true),
    repairSystem: (o) => o.repairSystem('winsock'),
    listApps: (o) => o.listApps(),
    getConnections: (o) => o.getConnections(),
    statsSnapshot: (o) => o.statsSnapshot(),
    trafficUsage: (o) => o.trafficUsage(),
    clearTrafficUsage: (o) => o.clearTrafficUsage(),
    clearConnections: (o) => o.clearConnections(),
    trafficHistory: (o) => o.trafficHistory(7),
    addRouteRule: (o) => o.addRouteRule('example.com', 'direct'),
    saveSupportReport: (o) => o.saveSupportReport('report.zip'),
    shareSupportReport: (o) => o.shareSupportReport('report.zip'),
    revealSupportReport: (o) => o.revealSupportReport(),
    serviceStatus: (o) => o.serviceStatus(),
    installService: (o) => o.installService(),
    serviceCheck: (o) => o.serviceCheck(),
    uiReady: (o) => o.uiReady(),
    uiError: (o) => o.uiError('x'),
    takePendingImport: (o) => o.takePendingImport(),
    clipboardSubscription: (o) => o.clipboardSubscription(),
    clipboardText: (o) => o.clipboardText(),
    dismissWhatsNew: (o) => o.dismissWhatsNew(),
    diagnoseSpeed: (o) => o.diagnoseSpeed(),
    subscriptionInText: (o) => o.subscriptionInText('text'),
    playSound: (o) => o.playSound('success'),
    udpCheck: (o) => o.udpCheck(10),
    happRoutingPreview: (o) => o.happRoutingPreview('happ://routing/x'),
    checkSite: (o) => o.checkSite('example.com'),
    openExternal: (o) => o.openExternal('https://example.com'),
    setSystemBars: (o) => o.setSystemBars('#000000', true),
    networkStatus: (o) => o.networkStatus(),
    subscriptionQr: (o) => o.subscriptionQr(),
    phoneBattery: (o) => o.phoneBattery(true),
    phoneAddTile: (o) => o.phoneAddTile(),
    phoneAlwaysOn: (o) => o.phoneAlwaysOn(false),
    phoneAutostart: (o) => o.phoneAutostart(true),
    phonePrivateDns: (o) => o.phonePrivateDns(),
    phoneOpenPrivateDns: (o) => o.phoneOpenPrivateDns(),
    phoneStepLocation: (o) => o.phoneStepLocation(1),
  };

  it('has one function per command of the table, each sending that command once', async () => {
    const functions = Object.keys(ops).filter((k) => k !== 'call');
    expect(functions.sort()).toEqual(Object.keys(calls).sort());
    const commands: string[] = [];
    for (const [name, run] of Object.entries(calls)) {
      sent.length = 0;
      await run(ops);
      expect(sent, name).toHaveLength(1);
      commands.push(sent[0][0]);
    }
    expect(commands.sort()).toEqual([...commandNames].sort());
  });

  for (const [name, run] of Object.entries(calls)) {
    it(`${name} sends arguments of the table's types`, async () => {
      sent.length = 0;
      await run(ops);
      const [cmd, args] = sent[0];
      expect((commandNames as readonly string[]).includes(cmd), cmd).toBe(true);
      expect(argumentFaults(cmd as CommandName, args as Record<string, unknown>)).toEqual([]);
    });
  }

  it('the argument check finds what the program would refuse', () => {
    expect(argumentFaults('test_dns', { address: '9.9.9.9', direct: true })).toEqual([]);
    expect(argumentFaults('test_dns', { address: '9.9.9.9' })).toEqual(['direct: missing']);
    expect(argumentFaults('test_dns', { address: 9, direct: true })).toEqual(['address: not string']);
    expect(argumentFaults('test_dns', { address: 'a', direct: true, Direct: true })).toEqual([
      'Direct: not an argument of test_dns',
    ]);
    expect(argumentFaults('traffic_history', {})).toEqual([]);
    expect(argumentFaults('resolve_conflicts', { kill: ['1'], disableProxy: false })).toEqual(['kill: not number[]']);
  });
});
