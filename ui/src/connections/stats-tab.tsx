// Process and connection statistics: the program's and the engine's load, the current connection,
// the network and the system figures.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { useLang, usePick, useShell, useTraffic } from '../app/context';
import { Chart, type Series } from '../charts/chart';
import { formatBytes, formatRate, maskIp } from '../format/figures';
import { displayName } from '../locations/title';
import { usePoll } from './poll';
import { addSample, CHART_MS, formatDuration, nextRefresh, readSnapshot, type Sample, type Snapshot } from './stats-model';

const MIB = 1024 * 1024;

const cpuSeries: Series<Sample>[] = [
  { id: 'app', value: (s) => s.appCpu, color: 'var(--chart-app)' },
  { id: 'core', value: (s) => s.coreCpu, color: 'var(--chart-core)' },
];
const memorySeries: Series<Sample>[] = [
  { id: 'app', value: (s) => s.appMemory, color: 'var(--chart-app)' },
  { id: 'core', value: (s) => s.coreMemory, color: 'var(--chart-core)' },
];

const regionNames = new Map<string, Intl.DisplayNames | null>();
function countryName(code: string, locale: string): string {
  if (!regionNames.has(locale)) {
    try {
      regionNames.set(locale, new Intl.DisplayNames([locale], { type: 'region' }));
    } catch {
      regionNames.set(locale, null);
    }
  }
  try {
    return regionNames.get(locale)?.of(code.toUpperCase()) ?? code.toUpperCase();
  } catch {
    return code.toUpperCase();
  }
}

function Panel({ title, children, kind }: { title: string; kind: string; children: ComponentChildren }) {
  return (
    <section class="conn-stats-panel" data-panel={kind}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

function Fact({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="fact">
      <span class="dim">{label}</span>
      <span class="fact-value">{children}</span>
    </div>
  );
}

type Conn = {
  status?: string | null;
  nodeId?: string | null;
  mode?: string | null;
  via?: string | null;
  delayMs?: number | null;
  exit?: { ip?: string | null; countryCode?: string | null } | null;
};

export function StatsTab({ narrow }: { narrow: boolean }) {
  const shell = useShell();
  const tx = shell.texts;
  const { t } = tx;
  const lang = useLang();
  const s = usePick('connection', 'profile', 'settings');
  const traffic = useTraffic() as Record<string, number> | null;
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [samples, setSamples] = useState<Sample[]>([]);
  const [now, setNow] = useState(() => Date.now());

  usePoll(
    () => shell.ops.statsSnapshot(),
    (answer) => {
      const at = Date.now();
      const read = readSnapshot(answer);
      setSnap(read);
      setSamples((l) => addSample(l, read, at));
      setNow(at);
    },
    1000,
    true,
  );

  const conn = (s?.connection ?? {}) as Conn;
  const connected = conn.status === 'connected';
  const locale = lang === 'en' ? 'en-GB' : 'ru-RU';
  const nodes = ((s?.profile as { nodes?: { id: string; name: string }[] } | null)?.nodes ?? []) as { id: string; name: string }[];
  const node = nodes.find((n) => n.id === conn.nodeId);
  const hideIp = Boolean((s?.settings as { hideIp?: boolean } | undefined)?.hideIp);
  const bytes = (v: number) => formatBytes(v, lang);
  const rate = (v: number) => formatRate(v, lang);
  const percent = (v: number) => `${tx.number(v, v < 10 && v > 0 ? 1 : 0)} %`;
  const dash = '—';
  const start = now - CHART_MS;
  const refresh = snap ? nextRefresh(snap.nextRefreshAt, now) : null;

  const chart = (title: string, series: Series<Sample>[], minTop: number, isBytes: boolean, fmt: (v: number) => string, current: (u: Snapshot['app']) => string) => (
    <div class="stats-chart">
      <div class="stats-chart-head">
        <b>{title}</b>
        <span class="legend">
          <span class="legend-item">
            <i class="conn-swatch" style={{ background: 'var(--chart-app)' }} />
            {t('stats.app')} <span class="mono">{snap?.app ? current(snap.app) : dash}</span>
          </span>
          <span class="legend-item">
            <i class="conn-swatch" style={{ background: 'var(--chart-core)' }} />
            {t('stats.core')} <span class="mono">{snap?.core ? current(snap.core) : dash}</span>
          </span>
        </span>
      </div>
      <Chart
        points={samples}
        start={start}
        end={now}
        series={series}
        minTop={minTop}
        bytes={isBytes}
        compact
        height={narrow ? 120 : 140}
        label={title}
        stopped={t('graph.stopped')}
        formatValue={fmt}
        readout={(p) => (
          <>
            <div>
              {t('stats.app')}: <span class="mono">{fmtOr(series[0].value(p), fmt)}</span>
            </div>
            <div>
              {t('stats.core')}: <span class="mono">{fmtOr(series[1].value(p), fmt)}</span>
            </div>
          </>
        )}
      />
    </div>
  );

  const open = snap?.open ?? null;
  return (
    <div class="stats-tab">
      <Panel title={t('stats.process')} kind="process">
        <div class="stats-charts">
          {chart(t('stats.cpu'), cpuSeries, 5, false, percent, (u) => percent(u!.cpu))}
          {chart(t('stats.memory'), memorySeries, 64 * MIB, true, bytes, (u) => bytes(u!.memory))}
        </div>
        <p class="dim stats-note">{snap && !snap.core ? t('stats.core.none') : t('stats.app.hint')}</p>
      </Panel>
      <div class="stats-panels">
        <Panel title={t('stats.current')} kind="current">
          {connected ? (
            <>
              <Fact label={t('stats.location')}>{node ? displayName(node.name, t) : dash}</Fact>
              {conn.via && <Fact label={t('stats.via')}>{conn.via}</Fact>}
              <Fact label={t('stats.delay')}>{typeof conn.delayMs === 'number' ? t('tip.ms', { ms: conn.delayMs }) : dash}</Fact>
              <Fact label={t('stats.exitIp')}>
                <span class="mono fact-address">{conn.exit?.ip ? (hideIp ? maskIp(conn.exit.ip) : conn.exit.ip) : dash}</span>
              </Fact>
              <Fact label={t('stats.country')}>{conn.exit?.countryCode ? countryName(conn.exit.countryCode, locale) : dash}</Fact>
              <Fact label={t('stats.mode')}>{conn.mode ? t('mode.' + conn.mode) : dash}</Fact>
            </>
          ) : (
            <p class="dim">{t('stats.notConnected')}</p>
          )}
        </Panel>
        <Panel title={t('stats.network')} kind="network">
          <Fact label={t('stats.open')}>
            {open ? (
              <span class="open-figures">
                <b class="mono">{open.tcp + open.udp}</b>
                <span class="dim">{t('stats.open.split', { tcp: open.tcp, udp: open.udp })}</span>
                <span class="dim">{t('stats.open.route', { proxy: open.proxy, direct: open.direct })}</span>
              </span>
            ) : connected ? (
              <span class="dim">{t('stats.open.unknown')}</span>
            ) : (
              dash
            )}
          </Fact>
          <Fact label={t('stats.speed.vpn')}>
            <span class="mono">{traffic ? `↓ ${rate(traffic.down ?? 0)} · ↑ ${rate(traffic.up ?? 0)}` : dash}</span>
          </Fact>
          <Fact label={t('stats.speed.direct')}>
            <span class="mono">{traffic ? `↓ ${rate(traffic.directDown ?? 0)} · ↑ ${rate(traffic.directUp ?? 0)}` : dash}</span>
          </Fact>
          <Fact label={t('stats.session')}>
            <span class="mono">{traffic ? `↓ ${bytes(traffic.totalDown ?? 0)} · ↑ ${bytes(traffic.totalUp ?? 0)}` : dash}</span>
          </Fact>
        </Panel>
        <Panel title={t('stats.system')} kind="system">
          <Fact label={t('stats.geo')}>{snap?.geoBytes != null ? bytes(snap.geoBytes) : dash}</Fact>
          <Fact label={t('stats.uptime')}>{snap?.startedAt != null ? formatDuration(now - snap.startedAt, t) : dash}</Fact>
          <Fact label={t('stats.nextRefresh')}>
            {refresh ? (refresh.key === 'stats.in' ? t('stats.in', { time: formatDuration(refresh.ms!, t) }) : t(refresh.key)) : dash}
          </Fact>
        </Panel>
      </div>
    </div>
  );
}

function fmtOr(v: number | null, fmt: (v: number) => string): string {
  return v === null ? '—' : fmt(v);
}
