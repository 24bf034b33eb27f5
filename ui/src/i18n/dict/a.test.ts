import { describe, expect, it } from 'vitest';
import { texts as ru } from './ru-a';
import { texts as en } from './en-a';

// The key vocabulary of this half, family by family, as the screens use it.
const VOCABULARY: Record<string, string[]> = {
  settings: [
    'title', 'category', 'startupWindow', 'startup', 'notifications', 'subscription',
    'subscription.update', 'subscription.add', 'subscription.remove', 'subscription.removeConfirm',
    'subscription.skipped', 'connection', 'ports', 'ports.hint', 'allowLan', 'allowLan.hint',
    'allowLan.addresses', 'allowLan.note', 'lanPassword', 'lanPassword.hint', 'lanPassword.login',
    'lanPassword.password', 'lanPassword.new', 'lanPassword.httpLocal', 'allowLan.noAddress',
    'admin', 'admin.yes', 'admin.no', 'admin.service', 'admin.relaunch', 'autostart',
    'startMinimized', 'autoConnect', 'closeToTray', 'appearance', 'dns.privateDns',
    'autostart.linux', 'allowLan.note.linux', 'allowLan.noAddress.linux',
    'lanPassword.httpLocal.linux', 'service.hint.linux', 'service.install.linux',
    'strictKillSwitch.confirm.text.linux', 'theme', 'theme.system', 'theme.night', 'theme.day',
    'accent', 'language', 'hideIp', 'hideIp.hint', 'about', 'version', 'cores.missing', 'quit',
    'saveReport', 'graphics', 'graphics.hint', 'graphics.restart', 'core', 'core.hint',
    'core.more', 'ipMode', 'tunMtu', 'tunMtu.hint', 'tunMtu.custom', 'tunMtu.range',
    'tunMtu.apply', 'ipMode.hint', 'service', 'service.hint', 'service.install', 'service.running',
    'service.stopped', 'useService', 'killSwitch', 'killSwitch.hint', 'killSwitch.needsService',
    'strictKillSwitch', 'strictKillSwitch.hint', 'killSwitchExceptions',
    'killSwitchExceptions.hint', 'killSwitchExceptions.more', 'lanVpn.radmin', 'lanVpn.hamachi',
    'lanVpn.zerotier', 'lanVpn.tailscale', 'strictKillSwitch.confirm.title',
    'strictKillSwitch.confirm.text', 'strictKillSwitch.confirm.action', 'tab.general',
    'tab.subscription', 'tab.connection', 'tab.dns', 'tab.ping', 'tab.about', 'certPins',
    'certPins.hint', 'certPins.reset', 'certPins.failed', 'certPins.done', 'advanced', 'sounds',
    'sounds.hint', 'sounds.success', 'sounds.error', 'sounds.update', 'gameMode', 'gameMode.hint',
    'quitConfirm.title', 'quitConfirm.text', 'quitConfirm.action',
    'subscription.removeConfirm.action', 'ports.apply',
  ],
  diag: [
    'private_dns', 'private_dns.ok', 'private_dns.warning', 'action.open_private_dns', 'bundle',
    'bundleSaved', 'title', 'subtitle', 'subtitle.mobile', 'running', 'rerun', 'status.ok',
    'status.problem', 'status.warning', 'status.skipped', 'summary_one', 'summary_few',
    'summary_many', 'summaryHint', 'allGood', 'cores', 'direct_dns', 'clock', 'clock.ok',
    'clock.skipped', 'clock.warning', 'clock.problem', 'clock.ahead', 'clock.behind',
    'clock.seconds_one', 'clock.seconds_few', 'clock.seconds_many', 'clock.minutes_one',
    'clock.minutes_few', 'clock.minutes_many', 'clock.hours_one', 'clock.hours_few',
    'clock.hours_many', 'action.time_settings', 'subscription', 'admin', 'conflicts', 'tcp_tuning',
    'tcp_tuning.ok', 'tcp_tuning.warning', 'tcp_tuning.notFixed', 'tcp_tuning.policy',
    'action.fix_tcp_tuning', 'connection', 'mode', 'adapter', 'traffic', 'cores.problem',
    'direct_dns.problem', 'subscription.ok', 'subscription.none', 'subscription.expired',
    'subscription.empty', 'subscription.warning', 'admin.problem', 'admin.skipped',
    'admin.service', 'conflicts.warning', 'connection.problem', 'mode.ok.system_proxy',
    'mode.ok.tun', 'mode.problem', 'adapter.ok', 'adapter.problem', 'adapter.skipped.system_proxy',
    'traffic.ok', 'traffic.problem', 'leak', 'leak.ok', 'leak.problem',
    'leak.skipped.system_proxy', 'leak.skipped.split', 'leak.skipped.routing',
    'leak.skipped.unavailable', 'needsConnection', 'action.pick_dns', 'action.renew',
    'action.refresh', 'action.relaunch_admin', 'action.connect', 'action.reconnect',
    'action.other_node', 'failed', 'connection.warning',
  ],
  error: [
    'happ_invalid', 'happ_off', 'udp_check_busy', 'vpn_other_always_on', 'vpn_restricted',
    'killSwitchHolds.strict', 'needs_admin.linux', 'service_needs_package', 'service_denied',
    'sysproxy_failed.linux', 'needs_admin', 'needs_admin.action', 'cores_missing',
    'core_integrity', 'vpn_denied', 'port_busy', 'core_failed', 'core_timeout', 'core_exited',
    'tun_failed', 'sysproxy_failed', 'no_nodes', 'no_subscription', 'invalid_url',
    'subscription_host_not_allowed', 'network', 'timeout', 'http_401', 'http_403', 'http_404', 'empty',
    'hwid_limit', 'hwid_not_supported', 'too_large', 'elevation_cancelled', 'connect_cancelled',
    'tcp_tuning_failed', 'unknown', 'elevation_other_user', 'details', 'killSwitchHolds',
    'restoreInternet', 'updater_disabled', 'update_check_failed', 'update_download_failed',
    'update_signature', 'update_install_failed', 'update_none', 'update_busy',
    'update_install_denied', 'service_install_failed', 'service_unavailable', 'service_untrusted',
    'kill_switch_failed', 'invalid_rule', 'needs_admin.service', 'repair_failed',
    'dns_dot_unsupported', 'dns_invalid', 'dns_udp_needs_ip', 'dns_direct_needs_ip',
    'dns_no_answer', 'dns_none_working', 'io', 'core_blocked', 'speed_diag_busy', 'site_invalid',
    'autostart_failed', 'bad_request', 'build_failed', 'internal', 'invalid_options',
    'spawn_failed', 'unsupported', 'service_error', 'subscription_limit', 'subscription_not_found',
    'local_unavailable', 'local_too_big', 'local_empty', 'local_not_found', 'local_bad_name',
  ],
  line: [
    'title', 'hint', 'run', 'again', 'left', 'loss', 'avg', 'jitter', 'spikes', 'status.good',
    'status.fair', 'status.poor', 'status.down', 'verdict.stable', 'verdict.locationUnstable',
    'verdict.networkUnstable', 'verdict.udpBlocked', 'verdict.directUdpBlocked', 'verdict.allDown',
    'verdict.notConnected', 'verdict.vpnFailed',
  ],
  dns: [
    'remote', 'direct', 'autoSwitch', 'autoSwitch.hint', 'switchedRemote', 'switchedDirectLive',
    'addCustom', 'explain', 'pickTitle.remote', 'pickTitle.direct', 'pickSubtitle.remote',
    'pickSubtitle.direct', 'presets', 'customList', 'customName', 'customLabel', 'customHint',
    'check', 'checkOk', 'formatOk', 'remove', 'note.fast', 'note.safe', 'note.family',
    'note.privacy', 'note.ads', 'picked', 'switched',
  ],
  sys: [
    'title', 'subtitle', 'running', 'clean', 'security', 'security.severe', 'security.warning',
    'dpi', 'dpi.severe', 'dpi.warning', 'drover', 'drover.warning', 'hosts', 'hosts.warning',
    'winhttp_proxy', 'winhttp_proxy.warning', 'vpn_connection', 'vpn_connection.severe',
    'browser_proxy', 'browser_proxy.warning', 'proxy_env', 'proxy_env.warning', 'repairs',
    'repairs.hint', 'repair.dns_flush', 'repair.dns_flush.hint', 'repair.winhttp_proxy_reset',
    'repair.winhttp_proxy_reset.hint', 'repair.time_resync', 'repair.time_resync.hint',
    'repair.winsock_reset', 'repair.winsock_reset.hint', 'repair.apply', 'repair.done',
    'repair.failed', 'repair.reboot',
  ],
  hint: [
    'traffic_freeze', 'port_in_use', 'access_denied', 'antivirus', 'tun_refused', 'tun_adapter',
    'geo_missing', 'config_incompatible', 'cert_pin', 'tls_cert', 'reality', 'dns_failed',
    'node_refused', 'node_reset', 'handshake_eof', 'forbidden', 'clock', 'timeout',
    'plaintext_prohibited',
  ],
  speed: [
    'open', 'title', 'subtitle', 'running', 'rerun', 'step.local', 'step.internet', 'step.server',
    'step.dns', 'step.tunnel', 'step.download_direct', 'step.download_vpn', 'step.skipped',
    'verdict.local_network', 'verdict.local_network.hint', 'verdict.no_internet',
    'verdict.no_internet.hint', 'verdict.provider_slow', 'verdict.provider_slow.hint',
    'verdict.server_route', 'verdict.server_route.hint', 'verdict.server_overloaded',
    'verdict.server_overloaded.hint', 'verdict.vpn_unreachable', 'verdict.vpn_unreachable.hint',
    'verdict.dns_slow', 'verdict.dns_slow.hint', 'verdict.inconclusive',
    'verdict.inconclusive.hint', 'verdict.all_good', 'verdict.all_good.hint', 'note.not_connected',
    'note.gateway_silent', 'note.no_gateway', 'note.internet_loss', 'note.internet_latency',
    'note.direct_slow', 'note.server_far', 'note.server_loss', 'note.server_jitter',
    'note.tunnel_slow', 'note.dns_direct_slow', 'note.dns_direct_failed', 'note.dns_system_slow',
    'note.dns_system_failed', 'note.vpn_faster', 'note.different_hosts', 'note.download_failed',
    'verdict.tcp_window_capped', 'verdict.tcp_window_capped.hint',
    'verdict.tcp_window_capped.hint.policy', 'note.tcp_window_capped', 'note.tcp_window_policy',
    'action.fix_tcp_tuning', 'action.other_location', 'switchTo', 'action.change_direct_dns',
    'action.change_remote_dns', 'action.reconnect', 'action.connect', 'picked', 'row.local',
    'row.internet', 'row.server', 'row.tunnel', 'row.dnsDirect', 'row.dnsSystem', 'direct', 'vpn',
    'loss', 'jitter', 'noReply', 'notMeasured', 'failed', 'mbit', 'source',
    'note.tun_latency_unmeasured',
  ],
  site: [
    'open', 'title', 'subtitle', 'placeholder', 'check', 'checking', 'direct', 'vpn', 'rule',
    'status.ok', 'status.failed', 'status.not_connected', 'probe.ok', 'probe.not_connected',
    'error.dns', 'error.timeout', 'error.reset', 'error.tls', 'error.refused', 'error.blocked',
    'error.other', 'dns.ips', 'dns.not_found', 'dns.timeout', 'dns.stub', 'dns.private',
    'dns.viaTunnel', 'target.proxy', 'target.direct', 'target.direct_fragment', 'target.block',
    'reason.custom', 'reason.match', 'reason.byIp', 'reason.port', 'reason.catchAll',
    'reason.default', 'rule.number', 'rule.outbound', 'rule.balancer', 'rule.node', 'rule.panel',
    'rule.approximate', 'rule.loopback', 'note.protocol', 'note.unsupported_field',
    'note.geo_missing', 'note.ext_file', 'note.regex_invalid', 'rule.split.bypass',
    'rule.split.only', 'rule.domainHidden', 'rule.ipsIgnored', 'note.missing_outbound',
    'note.loopback_depth', 'verdict.ok_both', 'verdict.vpn_only_ok',
    'verdict.blocked_direct_rule_direct', 'verdict.blocked_direct_rule_fragment',
    'verdict.direct_only_ok', 'verdict.vpn_blocked_rule_proxy', 'verdict.down_everywhere',
    'verdict.blocked_by_rule', 'verdict.direct_ok_not_connected',
    'verdict.direct_failed_not_connected', 'action.proxy', 'action.direct', 'added',
  ],
  skip: [
    'unknown_format', 'amnezia', 'unsupported_protocol', 'wireguard_only', 'subscription_link',
    'unsupported_option', 'invalid_json', 'no_proxy', 'incomplete', 'invalid_link',
  ],
};

// Texts whose words are fixed: [key, Russian, English], each compared byte for byte.
const FIXED: [string, string, string][] = [
  ['error.needs_admin',
    'Для режима TUN нужны права администратора.',
    'TUN mode requires administrator rights.'],
  ['error.port_busy',
    'Порт {message} занят другой программой. Смените порт в настройках или закройте её.',
    'Port {message} is used by another program. Change the port in settings or close that program.'],
  ['error.network',
    'Нет связи с сервером подписки.',
    'Cannot reach the subscription server.'],
  ['error.unknown',
    'Что-то пошло не так.',
    'Something went wrong.'],
  ['line.verdict.stable',
    'Связь стабильна, UDP через VPN проходит.',
    'The connection is stable and UDP gets through the VPN.'],
  ['line.verdict.locationUnstable',
    'Напрямую связь ровная, а через VPN — с потерями или всплесками: дело в локации. Попробуйте другую.',
    'Direct is smooth, but through the VPN there is loss or spikes: the location is the problem. Try another one.'],
  ['line.verdict.networkUnstable',
    'Перебои и напрямую, и через VPN — нестабильна сама сеть (Wi-Fi, провайдер). Другая локация тут не поможет.',
    'Both direct and VPN are unstable — the network itself (Wi-Fi, ISP) is the problem. Another location will not help.'],
  ['line.verdict.udpBlocked',
    'UDP через VPN не проходит: игры, звонки и QUIC через туннель работать не будут. Попробуйте другую локацию или способ подключения.',
    'UDP does not get through the VPN: games, calls and QUIC will not work through the tunnel. Try another location or connection method.'],
  ['line.verdict.directUdpBlocked',
    'Ваша сеть режет UDP напрямую, а через VPN он проходит.',
    'Your network blocks UDP directly, but it gets through the VPN.'],
  ['line.verdict.allDown',
    'UDP не проходит ни напрямую, ни через VPN — похоже, его блокирует сеть или брандмауэр.',
    'UDP gets through neither directly nor via the VPN — the network or a firewall seems to block it.'],
  ['line.verdict.notConnected',
    'Подключитесь, чтобы сравнить с VPN: сейчас измерено только напрямую.',
    'Connect to compare with the VPN: only the direct path was measured.'],
  ['line.verdict.vpnFailed',
    'Через VPN измерить не удалось: ядро не открыло UDP-релей. Переподключитесь и повторите.',
    'Could not measure through the VPN: the core did not open a UDP relay. Reconnect and try again.'],
  ['dns.switched',
    'Прямой DNS не отвечал — для этого подключения использован {address}.',
    'Direct DNS did not respond — {address} is used for this connection.'],
  ['hint.traffic_freeze',
    'Сайты отвечают, но загрузка замирает после первых килобайт — так режут трафик к этой локации. Попробуйте другую локацию.',
    'Sites answer, but downloads stall after the first kilobytes: traffic to this location is being throttled. Try another location.'],
  ['hint.port_in_use',
    'Порт занят другой программой (часто — другим VPN-клиентом). Закройте её или смените порт в расширенных настройках.',
    'The port is used by another program (often another VPN client). Close it or change the port in advanced settings.'],
  ['hint.access_denied',
    'Windows не дала доступ: запустите клиент от администратора или установите службу в настройках.',
    'Windows denied access: run the client as administrator or install the service in settings.'],
  ['hint.antivirus',
    'Похоже, файл заблокировал антивирус. Добавьте папку {product} в исключения.',
    'An antivirus seems to have blocked the file. Add the {product} folder to its exclusions.'],
  ['hint.tun_refused',
    'Windows трижды отказала в адаптере VPN (код 31 в Диспетчере устройств). Обычно проходит за минуту: подключитесь ещё раз, если повторяется — перезагрузите компьютер. Режим «Системный прокси» работает и сейчас.',
    'Windows refused the VPN adapter three times (code 31 in Device Manager). It usually clears within a minute: connect again, and restart the computer if it keeps happening. System proxy mode works meanwhile.'],
  ['hint.tun_adapter',
    'Не удалось создать адаптер VPN: закройте другие VPN-клиенты или перезагрузите компьютер.',
    'Could not create the VPN adapter: close other VPN clients or restart the computer.'],
  ['hint.geo_missing',
    'Не хватает файлов правил маршрутизации — переустановите клиент.',
    'Routing rule files are missing — reinstall the client.'],
  ['hint.config_incompatible',
    'Ядро не приняло настройки сервера. Обновите подписку; если не поможет — напишите в поддержку.',
    'The core did not accept the server settings. Update the subscription; if that does not help, contact support.'],
  ['hint.cert_pin',
    'Сертификат сервера сменился и не совпадает с сохранённым. Если сервис предупреждал о смене — сбросьте сертификаты серверов в настройках (Подключение, расширенные).',
    'The server certificate changed and does not match the saved one. If the service announced the change, reset server certificates in settings (Connection, advanced).'],
  ['hint.tls_cert',
    'Ошибка сертификата: проверьте дату и время на компьютере, отключите проверку HTTPS в антивирусе.',
    'Certificate error: check the date and time on the computer and turn off HTTPS scanning in your antivirus.'],
  ['hint.reality',
    'Сервер отклонил ключ подключения. Обновите подписку.',
    'The server rejected the connection key. Update the subscription.'],
  ['hint.dns_failed',
    'Не удалось узнать адрес сервера. Проверьте интернет или выберите другой DNS в расширенных настройках.',
    'Could not look up the server address. Check your internet or pick another DNS in advanced settings.'],
  ['hint.node_refused',
    'Сервер отказал в подключении — вероятно, он перезапускается. Выберите другую локацию.',
    'The server refused the connection — it is probably restarting. Pick another location.'],
  ['hint.node_reset',
    'Соединение с сервером рвётся — провайдер может мешать VPN. Попробуйте другую локацию или протокол.',
    'The connection to the server keeps breaking — your provider may be interfering with VPN. Try another location or protocol.'],
  ['hint.handshake_eof',
    'Сервер закрыл соединение при рукопожатии: такое бывает при блокировке провайдером. Попробуйте другую локацию.',
    'The server closed the connection during the handshake, which happens when the provider blocks VPN. Try another location.'],
  ['hint.forbidden',
    'Сервер отказал в доступе: проверьте, активна ли подписка.',
    'The server denied access: check that your subscription is active.'],
  ['hint.clock',
    'Часы компьютера сбиты, поэтому сервер отклоняет подключение. Включите «Установить время автоматически» в настройках Windows (Время и язык).',
    'The computer clock is off, so the server rejects the connection. Turn on “Set time automatically” in Windows settings (Time & language).'],
  ['hint.timeout',
    'Сервер не отвечает. Проверьте интернет или выберите другую локацию.',
    'The server does not respond. Check your internet or pick another location.'],
  ['hint.plaintext_prohibited',
    'Сервер локации настроен без шифрования (VLESS или Trojan без TLS), а ядро Xray такие подключения не запускает. Выберите другую локацию или напишите в поддержку.',
    'The location server is set up without encryption (VLESS or Trojan without TLS), and the Xray core refuses such connections. Pick another location or contact support.'],
  ['speed.verdict.local_network',
    'Узкое место — ваш Wi-Fi или кабель, а не VPN',
    'The bottleneck is your Wi-Fi or cable, not the VPN'],
  ['speed.verdict.local_network.hint',
    'До роутера теряются пакеты или скачет задержка, поэтому медленно и с VPN, и без него. Подойдите ближе к роутеру, переключитесь на 5 ГГц, подключите кабель или перезагрузите роутер.',
    'Packets to the router are lost or the latency jumps, so it is slow with and without the VPN. Move closer to the router, switch to 5 GHz, use a cable or restart the router.'],
  ['speed.verdict.no_internet',
    'Нет интернета даже без VPN',
    'No internet even without the VPN'],
  ['speed.verdict.no_internet.hint',
    'Роутер отвечает, но дальше сеть не идёт. Проверьте оплату у провайдера или перезагрузите роутер.',
    'The router responds, but nothing gets past it. Check your provider account or restart the router.'],
  ['speed.verdict.provider_slow',
    'Медленный сам канал провайдера, VPN почти не отнимает скорость',
    'Your provider\'s channel itself is slow; the VPN takes almost nothing'],
  ['speed.verdict.provider_slow.hint',
    'Напрямую интернет такой же медленный или теряет соединения. Проверьте тариф или обратитесь к провайдеру.',
    'The direct connection is just as slow or drops connections. Check your plan or contact your provider.'],
  ['speed.verdict.server_route',
    'Медленно из-за маршрута до сервера — выберите другую локацию',
    'The route to the server is slow: pick another location'],
  ['speed.verdict.server_route.hint',
    'Через VPN намного медленнее, чем напрямую, а до сервера большая или скачущая задержка, потери или медленные ответы через туннель.',
    'The VPN is much slower than the direct connection, and the server has high or unstable latency, packet loss or slow responses through the tunnel.'],
  ['speed.verdict.server_overloaded',
    'Сервер VPN сейчас перегружен или его замедляют',
    'The VPN server is overloaded or being throttled right now'],
  ['speed.verdict.server_overloaded.hint',
    'Связь с сервером чистая, но скорость через него намного ниже прямой. Выберите другую локацию или попробуйте позже.',
    'The link to the server is clean, but the speed through it is far below direct. Pick another location or try later.'],
  ['speed.verdict.vpn_unreachable',
    'Трафик не проходит через VPN',
    'Traffic does not get through the VPN'],
  ['speed.verdict.vpn_unreachable.hint',
    'Напрямую интернет работает, а через туннель запросы не проходят. Переподключитесь или выберите другую локацию.',
    'The direct connection works, but requests do not get through the tunnel. Reconnect or pick another location.'],
  ['speed.verdict.dns_slow',
    'Сайты открываются с задержкой из-за медленного DNS',
    'Sites open slowly because of slow DNS'],
  ['speed.verdict.dns_slow.hint',
    'Скорость в норме, но DNS отвечает дольше 300 мс или молчит, а это заметно на каждом новом сайте.',
    'The speed is fine, but DNS takes longer than 300 ms or does not answer, which shows on every new site.'],
  ['speed.verdict.inconclusive',
    'Скорость измерить не удалось',
    'Could not measure the speed'],
  ['speed.verdict.inconclusive.hint',
    'Тестовые серверы не ответили, а задержки в норме. Повторите замер позже.',
    'The test servers did not respond, and latency is normal. Try again later.'],
  ['speed.verdict.all_good',
    'Всё в порядке: узких мест не нашли',
    'All good: no bottlenecks found'],
  ['speed.verdict.all_good.hint',
    'Если медленно только на одном сайте, дело, скорее всего, в самом сайте.',
    'If only one site is slow, the problem is most likely the site itself.'],
  ['speed.verdict.tcp_window_capped',
    'Скорость режет настройка Windows: выключена автонастройка окна TCP',
    'A Windows setting limits the speed: TCP window auto-tuning is off'],
  ['speed.verdict.tcp_window_capped.hint',
    'Каждое соединение упирается в 64 КБ за круг до сервера. Через VPN круг длиннее, поэтому и скорость ниже в разы. Верните настройку Windows по умолчанию — перезагрузка не нужна, VPN переподключится сам.',
    'Every connection is capped at 64 KB per round trip to the server. The VPN round trip is longer, so the speed is several times lower. Restore the Windows default — no restart needed, the VPN reconnects by itself.'],
  ['speed.verdict.tcp_window_capped.hint.policy',
    'Каждое соединение упирается в 64 КБ за круг до сервера, а через VPN круг длиннее. Настройку выключила групповая политика — вернуть её может только администратор компьютера.',
    'Every connection is capped at 64 KB per round trip to the server, and the VPN round trip is longer. The setting is turned off by a group policy — only the computer administrator can restore it.'],
  ['skip.unknown_format',
    'неизвестный формат ссылки',
    'unknown link format'],
  ['skip.amnezia',
    'AmneziaWG не поддерживается: только обычный WireGuard',
    'AmneziaWG is not supported: plain WireGuard only'],
  ['skip.unsupported_protocol',
    'протокол пока не поддерживается',
    'protocol not supported yet'],
  ['skip.wireguard_only',
    'принимаются только конфиги WireGuard',
    'only WireGuard configs are accepted'],
  ['skip.subscription_link',
    'это ссылка подписки, а не конфиг',
    'this is a subscription link, not a config'],
  ['skip.unsupported_option',
    'настройка, которую ядро не поддерживает',
    'uses a setting the core does not support'],
  ['skip.invalid_json',
    'некорректный JSON',
    'invalid JSON'],
  ['skip.no_proxy',
    'в конфиге нет сервера',
    'the config has no server'],
  ['skip.incomplete',
    'в ссылке не хватает данных (адрес, порт, ключ)',
    'the link is missing data (address, port, key)'],
  ['skip.invalid_link',
    'некорректная ссылка',
    'invalid link'],
];

// Family sizes of the vocabulary; a copy slip in the list above shows here first.
const FAMILY_SIZES: Record<string, number> = {
  settings: 114, diag: 89, error: 82, speed: 77, site: 68,
  sys: 36, dns: 28, line: 21, hint: 19, skip: 10,
};

// The names a text may leave for its caller to fill.
const PLACEHOLDERS = new Set([
  'count', 'app', 'detail', 'n', 'name', 'entry', 'list', 'version', 'date', 'product', 'ms',
  'from', 'host', 'proxy', 'total', 'to', 'items', 'ips', 'line', 'by', 'direct', 'message',
  'percent', 'value', 'address', 'direction', 'amount', 'tag', 'when', 'byList', 'attempt',
  'attempts', 's', 'license', 'done', 'kind', 'min', 'max', 'avg', 'loss', 'tcp', 'udp', 'time',
  'path', 'hours', 'adapter', 'seconds', 'status', 'ip', 'chain', 'domain', 'left', 'vendor',
  'added', 'updated',
]);

const PLURAL_BASES = ['diag.clock.hours', 'diag.clock.minutes', 'diag.clock.seconds', 'diag.summary'];

const LINUX_VARIANTS = [
  'settings.autostart', 'settings.allowLan.note', 'settings.allowLan.noAddress',
  'settings.lanPassword.httpLocal', 'settings.service.hint', 'settings.service.install',
  'settings.strictKillSwitch.confirm.text', 'error.needs_admin', 'error.sysproxy_failed',
];

const vocabulary = Object.entries(VOCABULARY).flatMap(([family, rest]) =>
  rest.map((key) => `${family}.${key}`),
);

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{([^{}]*)\}/g)].map((m) => m[1]).sort();
}

describe('dictionary half a', () => {
  it('copies the vocabulary without slips', () => {
    for (const [family, size] of Object.entries(FAMILY_SIZES)) {
      expect(VOCABULARY[family], family).toHaveLength(size);
    }
    expect(new Set(vocabulary).size).toBe(vocabulary.length);
  });

  it('holds exactly the vocabulary, in its order, in both languages', () => {
    expect(Object.keys(ru)).toEqual(vocabulary);
    expect(Object.keys(en)).toEqual(vocabulary);
  });

  it('gives every key a trimmed, non-empty text', () => {
    for (const [lang, dict] of [['ru', ru], ['en', en]] as const) {
      for (const key of vocabulary) {
        const text = dict[key];
        expect(text, `${lang} ${key}`).toBeTruthy();
        expect(text, `${lang} ${key}`).toBe(text.trim());
      }
    }
  });

  it('uses the same known placeholders in both languages of a key', () => {
    for (const key of vocabulary) {
      const names = placeholders(ru[key]);
      expect(placeholders(en[key]), key).toEqual(names);
      for (const name of names) expect(PLACEHOLDERS.has(name), `${key}: {${name}}`).toBe(true);
    }
  });

  it('completes every plural', () => {
    const bases = new Set(
      vocabulary.filter((k) => /_(one|few|many)$/.test(k)).map((k) => k.replace(/_(one|few|many)$/, '')),
    );
    expect([...bases].sort()).toEqual([...PLURAL_BASES].sort());
    for (const base of PLURAL_BASES) {
      for (const form of ['one', 'few', 'many']) {
        expect(ru[`${base}_${form}`], `ru ${base}_${form}`).toBeDefined();
        expect(en[`${base}_${form}`], `en ${base}_${form}`).toBeDefined();
      }
      // English has no separate "few" form.
      expect(en[`${base}_few`], base).toBe(en[`${base}_many`]);
      expect(placeholders(ru[`${base}_one`]), base).toContain('count');
    }
  });

  it('pairs every Linux variant with its plain key, and the Linux text differs', () => {
    const variants = vocabulary.filter((k) => k.endsWith('.linux')).map((k) => k.slice(0, -'.linux'.length));
    expect(variants.sort()).toEqual([...LINUX_VARIANTS].sort());
    for (const key of LINUX_VARIANTS) {
      expect(ru[key], key).toBeDefined();
      expect(ru[`${key}.linux`], key).not.toBe(ru[key]);
      expect(en[`${key}.linux`], key).not.toBe(en[key]);
      expect(ru[`${key}.linux`], key).not.toMatch(/Windows/);
      expect(en[`${key}.linux`], key).not.toMatch(/Windows/);
    }
  });

  it('keeps every fixed text verbatim', () => {
    expect(new Set(FIXED.map(([key]) => key)).size).toBe(FIXED.length);
    for (const [key, russian, english] of FIXED) {
      expect(ru[key], `ru ${key}`).toBe(russian);
      expect(en[key], `en ${key}`).toBe(english);
    }
  });

  it('has the advice text of every hint code and the reason of every import skip', () => {
    const hints = vocabulary.filter((k) => k.startsWith('hint.'));
    const skips = vocabulary.filter((k) => k.startsWith('skip.'));
    const fixed = new Set(FIXED.map(([key]) => key));
    for (const key of [...hints, ...skips]) expect(fixed.has(key), key).toBe(true);
  });
});
