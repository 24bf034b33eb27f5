// A whole settings record for tests: the program's defaults (what it reads from an empty
// settings.json), with the members a test cares about given over them.
import type { Settings } from '../generated/contract';

export const defaultSettings: Settings = {
  subscriptionUrl: null,
  selected: null,
  favorites: [],
  mode: 'tun',
  route: { mode: 'panel', blockAds: false, customDirect: [], customProxy: [], callsViaVpn: true },
  split: 'off',
  splitApps: [],
  socksPort: 10808,
  httpPort: 10809,
  allowLan: false,
  lanPassword: null,
  autoConnect: false,
  startMinimized: false,
  closeToTray: true,
  language: '',
  theme: 'night',
  accent: 'q58',
  accentColor: null,
  sidebarCompact: false,
  sidebarWidth: 340,
  dns: { remote: 'https://1.1.1.1/dns-query', direct: '77.88.8.8', autoSwitch: true, custom: [] },
  ping: { kind: 'tcp', proxyMode: 'default', url: 'http://www.gstatic.com/generate_204', timeoutMs: 5000 },
  subscription: { autoUpdate: true, intervalHours: null, timeoutSecs: 30, updateOnStart: false, pingOnStart: true, tlsVersion: 'auto', httpVersion: 'auto' },
  core: 'xray',
  ipMode: 'ipv4',
  notifications: { connected: false, disconnected: false, dropped: true, subscription: false, expiry: true, update: true },
  useService: true,
  tunMtu: null,
  killSwitch: false,
  strictKillSwitch: false,
  killSwitchExceptions: [],
  graphics: 'default',
  locations: { sort: 'default', groupByCountry: false, hideUnavailable: false, hideMultiplied: false, transports: [] },
  advanced: false,
  fragment: { fromSubscription: true, custom: [] },
  soundEffects: true,
  gameMode: true,
  hideIp: false,
};

export function settingsWith(over: Partial<Settings> = {}): Settings {
  return { ...defaultSettings, ...over };
}
