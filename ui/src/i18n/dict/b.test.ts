import { describe, expect, it } from 'vitest';
import { texts as ru } from './ru-b';
import { texts as en } from './en-b';

// The desktop key vocabulary of this half, family by family, in order.
const vocabulary: Record<string, string> = {
  app: "name",
  nav: "home, routing, settings, logs, connections, diagnostics",
  win: "minimize, maximize, close",
  status: "disconnected, connecting, connected, unverified, disconnecting, error, recovering",
  home: "connect, disconnect, cancel, autoPick, autoPicked, download, upload, delay, exitIp, probeFailed, changeLocation, mode, routing, update, ipCopy, ipLoading, ipHide, ipShow",
  mode: "system_proxy, system_proxy.hint, tun, tun.hint, tun.admin.linux, system_proxy.long, system_proxy.good, tun.long, tun.good, tun.admin",
  routing: "global, global.hint, smart, smart.hint, blocked_only, blocked_only.short, blocked_only.hint, games, games.hint, games.long, games.good, games_media, games_media.hint, games_media.long, games_media.good, subtitle, modeTab, modeTitle, immediate, addressRules, splitTitle, blockAds, blockAds.hint, custom, custom.hint, direct, proxy, overlap.shadowed, overlap.redundant, overlap.more, invalid, split, split.hint, split.off, split.bypass, split.only, split.apps, split.needsTun, panel, panel.hint, panel.long, panel.good, split.pick, split.browse, split.running, split.installed, split.add, smart.long, smart.good, global.long, global.good, blocked_only.long, blocked_only.good, services, services.hint, services.draft, calls, calls.hint, unsaved, unsavedApps, unsavedBoth, apply, extra, split.listFailed, split.noApps, split.search, split.notFound",
  sidebar: "title, search, auto, autoHint, favorites, all, main, dev, ping, pingOne, pinging, pingingLeft, timeout, empty, noMatch, favorite, unfavorite, updated, refresh, refreshFailed, sort, filters, recommended, hidden_one, hidden_few, hidden_many, noCountry, multiplier, multiplier.hint, resize",
  node: "achn.title, achn.about, achn.short",
  sub: "traffic, unlimited, expires, daysLeft_one, daysLeft_few, daysLeft_many, daysShort, expired, forever, renew, support, refill, topup",
  onboarding: "title, text, textPlain, placeholder, paste, add, bot, cabinet, clipboard, clipboard.import",
  import: "title, text, adds, confirm, cancel",
  common: "save, saved, reset, saving, reconnected, copy, copied, on, off, close, cancel, add, current, auto",
  notify: "android, desktop, test, connected, connected.hint, connected.android, disconnected.android, disconnected, disconnected.hint, dropped, dropped.hint, subscription, subscription.hint, subscription.off, expiry, expiry.hint, update, update.hint",
  core: "fallback.lan, fallback, fallback.mihomo, fallback.games_service, fallback.mihomo_service",
  crash: "title, text, reload",
  stage: "subscription, pinging, verifying, dns, starting, checking, attempt",
  vpn: "revoked",
  qr: "show, title, subtitle, warning",
  service: "repair.hint.linux, health.missing.linux, health.stopped.linux, health.unreachable.linux, health.outdated.linux, repair, repair.hint, health.missing, health.stopped, health.unreachable, health.outdated",
  logs: "explain, title, subtitle, all, empty, emptyHint, noMatch, reset, search, time, source, message, entries, count, filteredCount, copyResults, copyFailed, latest, clear, reveal, report, reportHint, copyAll, follow, clearConfirm.title, clearConfirm.text",
  logx: "portInUse, accessDenied, antivirus, tunAdapter, geoMissing, plaintext, unknownField, badConfig, certPin, certUnknown, certTime, certName, reality, tlsHandshake, quic, wireguard, authFailed, status403, status404, status5xx, coreDown, directBlocked, refused, reset, eof, noHost, dnsFailed, unreachable, timeout, tooManyFiles, networkChanged",
  licenses: "title, subtitle, open, loading, missing, search, source, noText, nothing, group.cores, group.program, group.js, group.other",
  scan: "open, title, subtitle, subtitle.mobile, screen, file, paste, pasteNothing, desktopHint, cameraDenied, notFound, unknown, tooLarge, configsAdded_one, configsAdded_few, configsAdded_many",
  happ: "open, title, subtitle, check, apply, unknownGeo, applied, mode.global, mode.direct, lists, ads, dropped, replaces",
  time: "justNow, minutes_one, minutes_few, minutes_many, hours_one, hours_few, hours_many",
  boot: "crashed",
  leak: "detected",
  killswitch: "failed",
  graphics: "default, d3d11, d3d9, opengl, vulkan, cpu",
  sort: "default, ping, name, country",
  filter: "group, hideUnavailable, hideMultiplied, transports, reset",
  update: "install, hint, preparing, downloading, title, check, upToDate, failedShort, dialog.title, dialog.released, dialog.notes, dialog.vpnActive, dialog.vpnIdle, dialog.now, dialog.later, dialog.retry, dialog.hide, dialog.background, dialog.downloading, dialog.installing, dialog.restart, dialog.androidInstaller, dialog.androidActive, dialog.androidIdle, dialog.size, dialog.speed",
  whatsNew: "title, ok",
  tip: "connected, protocol, security, transport, auto, balancer, servers_one, servers_few, servers_many, routing, routing.panel, ping, ping.never, ms, history, history.empty, stats, loss",
  connections: "title, tab.list, tab.graph, tab.usage, tab.stats, subtitle, search, empty, notConnected, waiting, loading, loadFailed, retry, entries, address, routeFilter, hits, lastSeen, unknownApp, live, paused, noMatchHint, ruleHint, clearTitle, clearHint, route.proxy, route.direct, route.block, toProxy, toDirect, added.proxy, added.direct, clear, all",
  usage: "period, days_one, days_few, days_many, byDay, byLocation, other, empty, hint, clear, clearConfirm",
  graph: "range, min, vpn, direct, down, up, stopped, label, hint",
  stats: "process, cpu, memory, app, app.hint, core, core.none, core.none.mobile, app.hint.mobile, current, location, via, delay, exitIp, country, mode, notConnected, network, open, open.split, open.route, open.unknown, speed.vpn, speed.direct, session, system, geo, uptime, nextRefresh, nextRefresh.off, nextRefresh.soon, in, h, min, sec",
  conflicts: "title, text, proxy, kill, skip, failed",
  announce: "button, notice, more, title",
  modePicker: "title, subtitle",
  routingPicker: "title, subtitle, custom",
  subUpdate: "title, auto, interval, interval.hint, timeout, tls, tls.hint, tls.win11, http, http.hint, onStart, pingOnStart",
  unit: "sec",
  ping: "kind, kind.tcp, kind.tcp.hint, kind.icmp, kind.icmp.hint, kind.proxy_get, kind.proxy_get.hint, kind.proxy_head, kind.proxy_head.hint, mode, mode.hint, mode.default, mode.double, mode.keepalive, url, timeout, run",
  fragment: "title, hint, fromSubscription, none, custom",
  expiry: "today, reminder_one, reminder_few, reminder_many",
  accent: "mono, violet, blue, green, amber, q58, custom, pick, shade, hue, hex",
  subscription: "moved",
  switch: "method.udp, method.reality_tcp, method.reality_http, method.tls, method.plain, fallback, restart",
  local: "title, hint, hintWireguard, empty, add, addWireguard, dialog.text, dialog.textWireguard, dialog.label, dialog.file, dialog.paste, dialog.pasteNothing, dialog.amnezia, result, result.skipped, result.dropped, rename, name, delete, deleteConfirm",
  keys: "switch, title, hint, active, notLoaded, name, rename, remove, removeConfirm, removeActiveConfirm",
};

// Keys of the phone layout that the desktop key switcher shows.
const phoneKeys = ['m.key.locations_one', 'm.key.locations_few', 'm.key.locations_many', 'm.key.expired'];

const placeholderNames = new Set(
  ('count app detail n name entry list version date product ms from host proxy total to items ips line by ' +
    'direct message percent value address direction amount tag when byList attempt attempts s license done ' +
    'kind min max avg loss tcp udp time path hours adapter seconds status ip chain domain left vendor added updated')
    .split(' '),
);

const pluralBases = [
  'expiry.reminder', 'm.key.locations', 'scan.configsAdded', 'sidebar.hidden', 'sub.daysLeft',
  'time.hours', 'time.minutes', 'tip.servers', 'usage.days',
];

const linuxVariants = [
  'mode.tun.admin', 'service.repair.hint', 'service.health.missing', 'service.health.stopped',
  'service.health.unreachable', 'service.health.outdated',
];

// Texts given word for word; they go in byte for byte.
const quoted: [key: string, ru: string, en: string][] = [
  ["status.disconnected", "Не защищено", "Not protected"],
  ["status.connecting", "Подключение…", "Connecting…"],
  ["status.connected", "Защищено", "Protected"],
  ["status.unverified", "Связь не подтверждена", "Connection unverified"],
  ["status.disconnecting", "Отключение…", "Disconnecting…"],
  ["status.error", "Ошибка подключения", "Connection error"],
  ["status.recovering", "Восстанавливаю подключение…", "Restoring the connection…"],
  ["stage.subscription", "Загружаю подписку", "Loading the subscription"],
  ["stage.pinging", "Ищу самую быструю локацию", "Finding the fastest location"],
  ["stage.verifying", "Проверяю, какие локации пропускают трафик", "Checking which locations carry traffic"],
  ["stage.dns", "Проверяю DNS", "Checking DNS"],
  ["stage.starting", "Запускаю ядро", "Starting the core"],
  ["stage.checking", "Проверяю связь", "Checking the connection"],
  ["stage.attempt", "попытка {attempt} из {attempts}", "attempt {attempt} of {attempts}"],
  ["expiry.reminder_one", "Подписка заканчивается через {count} день — продлите её в кабинете.", "Your subscription ends in {count} day — renew it in your account."],
  ["expiry.reminder_few", "Подписка заканчивается через {count} дня — продлите её в кабинете.", "Your subscription ends in {count} days — renew it in your account."],
  ["expiry.reminder_many", "Подписка заканчивается через {count} дней — продлите её в кабинете.", "Your subscription ends in {count} days — renew it in your account."],
  ["expiry.today", "Подписка заканчивается сегодня — продлите её, чтобы VPN не отключился.", "Your subscription ends today — renew it to keep the VPN working."],
  ["time.minutes_few", "{count} минуты назад", "{count} minutes ago"],
  ["onboarding.title", "Подключите {app}", "Set up {app}"],
  ["logx.portInUse", "Порт уже занят другой программой. Смените порт в настройках или закройте программу, которая его держит.", "The port is taken by another program. Change the port in settings or close the program holding it."],
  ["logx.accessDenied", "Системе не хватило прав или действие запретил антивирус. Обычно помогает «Починить службу».", "The system denied access or an antivirus blocked the action. “Repair service” usually helps."],
  ["logx.antivirus", "Антивирус заблокировал файл ядра. Добавьте папку программы в исключения и переустановите её.", "An antivirus blocked the core file. Add the program folder to exclusions and reinstall."],
  ["logx.tunAdapter", "Не удалось создать сетевой адаптер VPN. Обычно помогает переподключение или перезагрузка компьютера.", "Could not create the VPN network adapter. Reconnecting or restarting the computer usually helps."],
  ["logx.geoMissing", "В базе нет такой категории: опечатка в своих правилах (geosite:/geoip:) или база устарела.", "The database has no such category: a typo in your rules (geosite:/geoip:) or an outdated database."],
  ["logx.plaintext", "Новая версия Xray запрещает подключение без шифрования к этому серверу. Это нужно исправить на стороне сервиса.", "The new Xray forbids connecting to this server without encryption. The service has to fix this."],
  ["logx.unknownField", "Ядро не знает поле из конфига: подписка рассчитана на другую версию. Обновите программу и подписку.", "The core does not know a field in the config: the subscription targets another version. Update the app and the subscription."],
  ["logx.badConfig", "Ядро не смогло прочитать конфиг. Обновите подписку; если не поможет — напишите в поддержку.", "The core could not read the config. Update the subscription; if that does not help, contact support."],
  ["logx.certPin", "Сертификат сервера не совпал с закреплённым: сервер сменил сертификат или соединение подменили. Если смену объявлял сервис — сбросьте сертификаты серверов в настройках.", "The server certificate does not match the pinned one: the server changed it or the connection was intercepted. If the service announced the change, reset server certificates in settings."],
  ["logx.certUnknown", "Сертификат сервера не подписан доверенным центром: у сервера самоподписанный сертификат или соединение перехватывают (антивирус, провайдер).", "The server certificate is not signed by a trusted authority: the server is self-signed or the connection is intercepted (antivirus, ISP)."],
  ["logx.certTime", "Сертификат просрочен или ещё не действует — часто из-за неверных даты и времени на устройстве. Проверьте часы.", "The certificate has expired or is not valid yet — often a wrong date and time on the device. Check the clock."],
  ["logx.certName", "Сертификат выдан на другое имя: неверный SNI в настройках локации или соединение подменили на пути.", "The certificate is for another name: wrong SNI in the location settings or the connection was replaced on the way."],
  ["logx.reality", "Сервер не прошёл проверку REALITY: устарел ключ в подписке или соединение перехвачено. Обновите подписку.", "The server failed the REALITY check: the key in the subscription is outdated or the connection is intercepted. Update the subscription."],
  ["logx.tlsHandshake", "Рукопожатие TLS оборвалось — так провайдер обычно блокирует по имени сайта. Попробуйте другую локацию.", "The TLS handshake was cut — this is how ISPs usually block by site name. Try another location."],
  ["logx.quic", "UDP/QUIC не проходит: провайдер режет UDP. Выберите локацию на TCP (VLESS, Trojan).", "UDP/QUIC does not get through: the ISP drops UDP. Pick a TCP location (VLESS, Trojan)."],
  ["logx.wireguard", "Сервер WireGuard не ответил на рукопожатие: неверный ключ или UDP блокируется в этой сети.", "The WireGuard server did not answer the handshake: wrong key or UDP is blocked on this network."],
  ["logx.authFailed", "Сервер не принял ключ: подписка истекла или ключ отключён. Обновите подписку или проверьте её в кабинете.", "The server rejected the key: the subscription expired or the key is disabled. Update it or check your account."],
  ["logx.status403", "Сервер или CDN отказал (403): ключ отключён, исчерпан лимит устройств или домен закрыт у CDN.", "The server or CDN refused (403): the key is disabled, the device limit is reached or the domain is closed at the CDN."],
  ["logx.status404", "Путь на сервере не найден (404): данные локации устарели. Обновите подписку.", "The path was not found on the server (404): location data is outdated. Update the subscription."],
  ["logx.status5xx", "Промежуточный сервер (CDN) не достучался до VPN-сервера. Обычно это временно — попробуйте другую локацию.", "An intermediate server (CDN) could not reach the VPN server. Usually temporary — try another location."],
  ["logx.coreDown", "Не отвечает ядро VPN на этом устройстве (не сервер). Переподключитесь; если повторяется — пришлите отчёт в поддержку.", "The VPN core on this device is not answering (not the server). Reconnect; if it repeats, send a report to support."],
  ["logx.directBlocked", "Сайт не открылся напрямую: похоже, его блокирует провайдер. Добавьте его в «Через VPN» в маршрутизации.", "The site did not open directly: the ISP seems to block it. Add it to “Through VPN” in routing."],
  ["logx.refused", "Сервер отказал в подключении: на этом порту ничего не слушает — сервер выключен или настройки устарели.", "The server refused the connection: nothing listens on that port — the server is down or the settings are outdated."],
  ["logx.reset", "Соединение сбросили на пути — признак блокировки или перегруженного сервера. Попробуйте другую локацию.", "The connection was reset on the way — a sign of blocking or an overloaded server. Try another location."],
  ["logx.eof", "Сервер закрыл соединение до ответа: протокол режет провайдер или ключ не подходит.", "The server closed the connection before answering: the ISP cuts the protocol or the key does not match."],
  ["logx.noHost", "Имя сервера не разрешилось: DNS не ответил или домен заблокирован. Попробуйте другой DNS в настройках.", "The server name did not resolve: DNS did not answer or the domain is blocked. Try another DNS in settings."],
  ["logx.dnsFailed", "DNS-сервер не ответил. Если это повторяется, клиент сам переключит DNS на запасной.", "The DNS server did not answer. If this repeats, the client switches to a backup DNS by itself."],
  ["logx.unreachable", "Нет маршрута до адреса: пропал интернет или адрес IPv6 там, где IPv6 нет.", "No route to the address: the internet dropped or an IPv6 address where there is no IPv6."],
  ["logx.timeout", "Ответ не пришёл вовремя: сервер недоступен, адрес блокируется или сеть пропала.", "No answer in time: the server is down, the address is blocked or the network dropped."],
  ["logx.tooManyFiles", "Система упёрлась в лимит соединений. Переподключитесь.", "The system hit its connection limit. Reconnect."],
  ["logx.networkChanged", "Сменилась сеть (Wi-Fi, кабель, сон) — старые соединения оборвались. Это нормально, клиент переподключится сам.", "The network changed (Wi-Fi, cable, sleep) and old connections dropped. This is normal; the client reconnects by itself."],
];

const expectedKeys = [
  ...Object.entries(vocabulary).flatMap(([family, list]) => list.split(', ').map((k) => `${family}.${k}`)),
  ...phoneKeys,
];

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{([^{}]*)\}/g)].map((m) => m[1]).sort();
}

describe('dictionaries, half b', () => {
  it('holds every key of the vocabulary, in its order, and nothing else', () => {
    expect(new Set(expectedKeys).size).toBe(expectedKeys.length);
    expect(Object.keys(ru)).toEqual(expectedKeys);
    expect(Object.keys(en)).toEqual(expectedKeys);
  });

  it('has a non-empty text without stray spaces for every key', () => {
    for (const [lang, dict] of [['ru', ru], ['en', en]] as const) {
      for (const [key, text] of Object.entries(dict)) {
        expect(text.trim(), `${lang} ${key}`).toBe(text);
        expect(text.length, `${lang} ${key}`).toBeGreaterThan(0);
        expect(text, `${lang} ${key}`).not.toMatch(/ {2}/);
      }
    }
  });

  it('uses the same known placeholders in both languages', () => {
    for (const key of expectedKeys) {
      const names = placeholders(ru[key]);
      expect(placeholders(en[key]), key).toEqual(names);
      for (const name of names) expect(placeholderNames.has(name), `${key}: {${name}}`).toBe(true);
      // A brace outside a placeholder would be shown raw.
      for (const text of [ru[key], en[key]]) {
        expect(text.replace(/\{[A-Za-z]+\}/g, ''), key).not.toMatch(/[{}]/);
      }
    }
  });

  it('has all three plural forms of each plural base, English few equal to many', () => {
    const bases = new Set(
      expectedKeys.filter((k) => /_(one|few|many)$/.test(k)).map((k) => k.replace(/_(one|few|many)$/, '')),
    );
    expect([...bases].sort()).toEqual([...pluralBases].sort());
    for (const base of pluralBases) {
      for (const dict of [ru, en]) {
        for (const form of ['one', 'few', 'many']) expect(dict[`${base}_${form}`], `${base}_${form}`).toBeDefined();
      }
      expect(en[`${base}_few`], base).toBe(en[`${base}_many`]);
      for (const form of ['one', 'few', 'many']) {
        expect(placeholders(ru[`${base}_${form}`]), `${base}_${form}`).toContain('count');
      }
    }
  });

  it('has the plain key beside each Linux variant', () => {
    const variants = expectedKeys.filter((k) => k.endsWith('.linux')).map((k) => k.slice(0, -'.linux'.length));
    expect(variants.sort()).toEqual([...linuxVariants].sort());
    for (const key of linuxVariants) {
      expect(ru[key], key).toBeDefined();
      expect(ru[`${key}.linux`], key).not.toBe(ru[key]);
      expect(en[`${key}.linux`], key).not.toBe(en[key]);
    }
  });

  it('speaks of Linux, not Windows, in the Linux variants', () => {
    for (const key of linuxVariants) {
      for (const dict of [ru, en]) {
        expect(dict[`${key}.linux`], key).not.toMatch(/Windows|администратор|administrator/);
      }
    }
  });

  it.each(quoted)('quotes %s word for word', (key, ruText, enText) => {
    expect(ru[key]).toBe(ruText);
    expect(en[key]).toBe(enText);
  });
});
