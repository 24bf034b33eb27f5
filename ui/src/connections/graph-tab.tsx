// The live traffic graph: the samples of the last ten minutes, fetched every second.
import { useState } from 'preact/hooks';
import { useLang, useShell } from '../app/context';
import { Chart, type Series } from '../charts/chart';
import { formatRate } from '../format/figures';
import { usePoll } from './poll';
import { appendPoints, isFresh, readPoints, RANGES, type TrafficPoint } from './traffic';

const series: Series<TrafficPoint>[] = [
  { id: 'vpn-down', value: (p) => p.down, color: 'var(--chart-vpn)' },
  { id: 'vpn-up', value: (p) => p.up, color: 'var(--chart-vpn)', dashed: true },
  { id: 'direct-down', value: (p) => p.directDown, color: 'var(--chart-direct)' },
  { id: 'direct-up', value: (p) => p.directUp, color: 'var(--chart-direct)', dashed: true },
];

export function GraphTab({ narrow }: { narrow: boolean }) {
  const shell = useShell();
  const { t } = shell.texts;
  const lang = useLang();
  // A fresh mount starts empty: the first fetch asks for everything the program holds.
  const [points, setPoints] = useState<TrafficPoint[]>([]);
  const [now, setNow] = useState(() => Date.now());
  const [minutes, setMinutes] = useState(2);
  const newest = points.length ? points[points.length - 1] : null;

  usePoll(
    () => shell.ops.trafficHistory(newest ? newest.at : null),
    (answer) => {
      const at = Date.now();
      setPoints((held) => appendPoints(held, readPoints(answer), at));
      setNow(at);
    },
    1000,
    true,
  );

  const fresh = isFresh(newest, now);
  const rate = (v: number) => formatRate(v, lang);
  const pair = (down: number, up: number) => `↓ ${rate(down)} · ↑ ${rate(up)}`;
  return (
    <div class="graph-tab">
      <div class="graph-head">
        <div class="legend" data-legend>
          <span class="legend-item" data-legend-item="vpn">
            <i class="conn-swatch" style={{ background: 'var(--chart-vpn)' }} />
            <span class="legend-name">{t('graph.vpn')}</span>
            <span class="mono legend-value">{fresh && newest ? pair(newest.down, newest.up) : '—'}</span>
          </span>
          <span class="legend-item" data-legend-item="direct">
            <i class="conn-swatch" style={{ background: 'var(--chart-direct)' }} />
            <span class="legend-name">{t('graph.direct')}</span>
            <span class="mono legend-value">{fresh && newest ? pair(newest.directDown, newest.directUp) : '—'}</span>
          </span>
        </div>
        <div class="conn-chips" role="group" aria-label={t('graph.range')}>
          {RANGES.map((n) => (
            <button key={n} class={minutes === n ? 'conn-chip on' : 'conn-chip'} aria-pressed={minutes === n} onClick={() => setMinutes(n)}>
              {t('graph.min', { n })}
            </button>
          ))}
        </div>
      </div>
      <Chart
        points={points}
        start={now - minutes * 60_000}
        end={now}
        series={series}
        minTop={1024}
        bytes
        height={narrow ? 200 : 280}
        label={t('graph.label')}
        stopped={t('graph.stopped')}
        formatValue={rate}
        readout={(p) => (
          <>
            <div>
              <b class="vpn">{t('graph.vpn')}</b> <span class="mono">{pair(p.down, p.up)}</span>
            </div>
            <div>
              <b class="direct">{t('graph.direct')}</b> <span class="mono">{pair(p.directDown, p.directUp)}</span>
            </div>
          </>
        )}
      />
      <p class="graph-key dim">
        <span class="key-line" /> {t('graph.down')} <span class="key-line dashed" /> {t('graph.up')} · {t('graph.hint')}
      </p>
    </div>
  );
}
