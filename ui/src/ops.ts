// Every command the interface sends, one function each, with the argument names the program's
// dispatcher reads (lowerCamelCase). Answers are typed by the modules that read them; here they
// pass through as the caller names them.
import { bridge, type Bridge } from './bridge';

type Args = Record<string, unknown>;


// The operations over a given bridge (tests hand in a fake); `ops` below uses the chosen one.
export function makeOps(b: () => Bridge) {
  const call = <T = unknown>(cmd: string, args: Args = {}): Promise<T> => b().invoke<T>(cmd, args);
  return {
    call,
    getSnapshot: <T = unknown>() => call<T>('get_snapshot'),
    saveSettings: <T = unknown>(settings: unknown) => call<T>('save_settings', { settings }),
    setSubscription: <T = unknown>(url: string) => call<T>('set_subscription', { url }),
    refreshSubscription: <T = unknown>() => call<T>('refresh_subscription'),
    subscriptions: <T = unknown>() => call<T>('subscriptions'),
    localConfigs: <T = unknown>() => call<T>('local_configs'),
    // null removes the active key.
    removeSubscription: <T = unknown>(id: string | null) => call<T>('remove_subscription', { id }),
    switchSubscription: <T = unknown>(id: string) => call<T>('switch_subscription', { id }),
    renameSubscription: <T = unknown>(id: string, name: string) => call<T>('rename_subscription', { id, name }),
    importLocalConfigs: <T = unknown>(text: string, fileName: string | null) =>
      call<T>('import_local_configs', { text, fileName }),
    renameLocalConfig: <T = unknown>(id: string, name: string) => call<T>('rename_local_config', { id, name }),
    deleteLocalConfig: <T = unknown>(id: string) => call<T>('delete_local_config', { id }),
    // null selects automatically.
    selectNode: <T = unknown>(id: string | null) => call<T>('select_node', { id }),
    toggleFavorite: <T = unknown>(id: string) => call<T>('toggle_favorite', { id }),
    pingNode: <T = unknown>(id: string) => call<T>('ping_node', { id }),
    connect: <T = unknown>() => call<T>('connect'),
    disconnect: <T = unknown>() => call<T>('disconnect'),
    pingAll: <T = unknown>() => call<T>('ping_all'),
    getLogs: <T = unknown>() => call<T>('get_logs'),
    clearLogs: <T = unknown>() => call<T>('clear_logs'),
    validateRules: <T = unknown>(entries: string[]) => call<T>('validate_rules', { entries }),
    setAutostart: <T = unknown>(enabled: boolean) => call<T>('set_autostart', { enabled }),
    relaunchAsAdmin: <T = unknown>(connectAfter: boolean) => call<T>('relaunch_as_admin', { connectAfter }),
    openTimeSettings: <T = unknown>() => call<T>('open_time_settings'),
    runDiagnostics: <T = unknown>() => call<T>('run_diagnostics'),
    pickDirectDns: <T = unknown>() => call<T>('pick_direct_dns'),
    fixTcpTuning: <T = unknown>() => call<T>('fix_tcp_tuning'),
    systemCheck: <T = unknown>() => call<T>('system_check'),
    quitApp: <T = unknown>() => call<T>('quit_app'),
    restartApp: <T = unknown>() => call<T>('restart_app'),
    resetCertPins: <T = unknown>() => call<T>('reset_cert_pins'),
    testNotification: <T = unknown>() => call<T>('test_notification'),
    lanAddress: <T = unknown>() => call<T>('lan_address'),
    checkUpdate: <T = unknown>() => call<T>('check_update'),
    installUpdate: <T = unknown>() => call<T>('install_update'),
    testDns: <T = unknown>(address: string, direct: boolean) => call<T>('test_dns', { address, direct }),
    detectConflicts: <T = unknown>() => call<T>('detect_conflicts'),
    resolveConflicts: <T = unknown>(kill: number[], disableProxy: boolean) =>
      call<T>('resolve_conflicts', { kill, disableProxy }),
    repairSystem: <T = unknown>(fix: string) => call<T>('repair_system', { fix }),
    listApps: <T = unknown>() => call<T>('list_apps'),
    getConnections: <T = unknown>() => call<T>('get_connections'),
    statsSnapshot: <T = unknown>() => call<T>('stats_snapshot'),
    trafficUsage: <T = unknown>() => call<T>('traffic_usage'),
    clearTrafficUsage: <T = unknown>() => call<T>('clear_traffic_usage'),
    clearConnections: <T = unknown>() => call<T>('clear_connections'),
    trafficHistory: <T = unknown>(since: number | null = null) => call<T>('traffic_history', { since }),
    addRouteRule: <T = unknown>(host: string, target: string) => call<T>('add_route_rule', { host, target }),
    saveSupportReport: <T = unknown>(name: string) => call<T>('save_support_report', { name }),
    shareSupportReport: <T = unknown>(name: string) => call<T>('share_support_report', { name }),
    revealSupportReport: <T = unknown>() => call<T>('reveal_support_report'),
    serviceStatus: <T = unknown>() => call<T>('service_status'),
    installService: <T = unknown>() => call<T>('install_service'),
    serviceCheck: <T = unknown>() => call<T>('service_check'),
    uiReady: <T = unknown>() => call<T>('ui_ready'),
    uiError: <T = unknown>(message: string) => call<T>('ui_error', { message }),
    takePendingImport: <T = unknown>() => call<T>('take_pending_import'),
    clipboardSubscription: <T = unknown>() => call<T>('clipboard_subscription'),
    dismissWhatsNew: <T = unknown>() => call<T>('dismiss_whats_new'),
    diagnoseSpeed: <T = unknown>() => call<T>('diagnose_speed'),
    subscriptionInText: <T = unknown>(text: string) => call<T>('subscription_in_text', { text }),
    playSound: <T = unknown>(kind: string) => call<T>('play_sound', { kind }),
    udpCheck: <T = unknown>(seconds: number) => call<T>('udp_check', { seconds }),
    happRoutingPreview: <T = unknown>(text: string) => call<T>('happ_routing_preview', { text }),
    checkSite: <T = unknown>(input: string) => call<T>('check_site', { input }),
    // Linux only: the program opens the link.
    openExternal: <T = unknown>(url: string) => call<T>('open_external', { url }),
    // Phone layout only.
    setSystemBars: <T = unknown>(color: string, light: boolean) => call<T>('set_system_bars', { color, light }),
    networkStatus: <T = unknown>() => call<T>('network_status'),
    subscriptionQr: <T = unknown>() => call<T>('subscription_qr'),
    phoneBattery: <T = unknown>(request: boolean) => call<T>('phone_battery', { request }),
    phoneAddTile: <T = unknown>() => call<T>('phone_add_tile'),
    phoneAlwaysOn: <T = unknown>(open: boolean) => call<T>('phone_always_on', { open }),
    phoneAutostart: <T = unknown>(open: boolean) => call<T>('phone_autostart', { open }),
    phonePrivateDns: <T = unknown>() => call<T>('phone_private_dns'),
    phoneOpenPrivateDns: <T = unknown>() => call<T>('phone_open_private_dns'),
    phoneStepLocation: <T = unknown>(step: number) => call<T>('phone_step_location', { step }),
  };
}

export type Operations = ReturnType<typeof makeOps>;

export const ops: Operations = makeOps(bridge);
