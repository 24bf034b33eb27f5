// Every command the interface sends, one function each, with the argument names and types of the
// program's command table and the type of its answer (both from the generated contract:
// scripts/generate-contract writes it from the C++ tables).
import { bridge, type Bridge } from './bridge';
import type { CommandAnswers, CommandArgs, CommandName, Settings } from './generated/contract';

// The operations over a given bridge (tests hand in a fake); `ops` below uses the chosen one.
export function makeOps(b: () => Bridge) {
  const call = <K extends CommandName>(cmd: K, args: CommandArgs[K]): Promise<CommandAnswers[K]> =>
    b().invoke<CommandAnswers[K]>(cmd, args as Record<string, unknown>);
  return {
    call,
    getSnapshot: () => call('get_snapshot', {}),
    saveSettings: (settings: Settings) => call('save_settings', { settings }),
    setSubscription: (url: string) => call('set_subscription', { url }),
    refreshSubscription: () => call('refresh_subscription', {}),
    subscriptions: () => call('subscriptions', {}),
    localConfigs: () => call('local_configs', {}),
    // null removes the active key.
    removeSubscription: (id: string | null) => call('remove_subscription', { id }),
    switchSubscription: (id: string) => call('switch_subscription', { id }),
    renameSubscription: (id: string, name: string) => call('rename_subscription', { id, name }),
    importLocalConfigs: (text: string, fileName: string | null) =>
      call('import_local_configs', { text, fileName }),
    renameLocalConfig: (id: string, name: string) => call('rename_local_config', { id, name }),
    deleteLocalConfig: (id: string) => call('delete_local_config', { id }),
    // null selects automatically.
    selectNode: (id: string | null) => call('select_node', { id }),
    toggleFavorite: (id: string) => call('toggle_favorite', { id }),
    pingNode: (id: string) => call('ping_node', { id }),
    connect: () => call('connect', {}),
    disconnect: () => call('disconnect', {}),
    pingAll: () => call('ping_all', {}),
    getLogs: () => call('get_logs', {}),
    clearLogs: () => call('clear_logs', {}),
    validateRules: (entries: string[]) => call('validate_rules', { entries }),
    setAutostart: (enabled: boolean) => call('set_autostart', { enabled }),
    relaunchAsAdmin: (connectAfter: boolean) => call('relaunch_as_admin', { connectAfter }),
    openTimeSettings: () => call('open_time_settings', {}),
    runDiagnostics: () => call('run_diagnostics', {}),
    pickDirectDns: () => call('pick_direct_dns', {}),
    fixTcpTuning: () => call('fix_tcp_tuning', {}),
    systemCheck: () => call('system_check', {}),
    quitApp: () => call('quit_app', {}),
    restartApp: () => call('restart_app', {}),
    resetCertPins: () => call('reset_cert_pins', {}),
    testNotification: () => call('test_notification', {}),
    lanAddress: () => call('lan_address', {}),
    checkUpdate: () => call('check_update', {}),
    installUpdate: () => call('install_update', {}),
    testDns: (address: string, direct: boolean) => call('test_dns', { address, direct }),
    detectConflicts: () => call('detect_conflicts', {}),
    resolveConflicts: (kill: number[], disableProxy: boolean) =>
      call('resolve_conflicts', { kill, disableProxy }),
    repairSystem: (fix: string) => call('repair_system', { fix }),
    listApps: () => call('list_apps', {}),
    getConnections: () => call('get_connections', {}),
    statsSnapshot: () => call('stats_snapshot', {}),
    trafficUsage: () => call('traffic_usage', {}),
    clearTrafficUsage: () => call('clear_traffic_usage', {}),
    clearConnections: () => call('clear_connections', {}),
    trafficHistory: (since: number | null = null) => call('traffic_history', { since }),
    addRouteRule: (host: string, target: string) => call('add_route_rule', { host, target }),
    saveSupportReport: (name: string) => call('save_support_report', { name }),
    shareSupportReport: (name: string) => call('share_support_report', { name }),
    revealSupportReport: () => call('reveal_support_report', {}),
    serviceStatus: () => call('service_status', {}),
    installService: () => call('install_service', {}),
    serviceCheck: () => call('service_check', {}),
    uiReady: () => call('ui_ready', {}),
    uiError: (message: string) => call('ui_error', { message }),
    takePendingImport: () => call('take_pending_import', {}),
    clipboardSubscription: () => call('clipboard_subscription', {}),
    // The clipboard's whole text, as the program reads it (every text form a program offers).
    clipboardText: () => call('clipboard_text', {}),
    dismissWhatsNew: () => call('dismiss_whats_new', {}),
    diagnoseSpeed: () => call('diagnose_speed', {}),
    subscriptionInText: (text: string) => call('subscription_in_text', { text }),
    playSound: (kind: string) => call('play_sound', { kind }),
    udpCheck: (seconds: number) => call('udp_check', { seconds }),
    happRoutingPreview: (text: string) => call('happ_routing_preview', { text }),
    checkSite: (input: string) => call('check_site', { input }),
    // Linux only: the program opens the link.
    openExternal: (url: string) => call('open_external', { url }),
    // Phone layout only.
    setSystemBars: (color: string, light: boolean) => call('set_system_bars', { color, light }),
    networkStatus: () => call('network_status', {}),
    subscriptionQr: () => call('subscription_qr', {}),
    phoneBattery: (request: boolean) => call('phone_battery', { request }),
    phoneAddTile: () => call('phone_add_tile', {}),
    phoneAlwaysOn: (open: boolean) => call('phone_always_on', { open }),
    phoneAutostart: (open: boolean) => call('phone_autostart', { open }),
    phonePrivateDns: () => call('phone_private_dns', {}),
    phoneOpenPrivateDns: () => call('phone_open_private_dns', {}),
    phoneStepLocation: (step: number) => call('phone_step_location', { step }),
  };
}

export type Operations = ReturnType<typeof makeOps>;

export const ops: Operations = makeOps(bridge);
