// A time chart drawn as SVG: lines per series, a value axis with round steps, time ticks, hatched
// spans where the samples stopped, and a selected point under the pointer or the arrow keys.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { clockLabel, layoutPoints, nearestPoint, stepSelection, timeTicks, valueAxis, type Timed } from './scale';

export interface Series<P> {
  id: string;
  value: (p: P) => number | null;
  // A colour token of the theme, e.g. "var(--viz-1)".
  color: string;
  dashed?: boolean;
}

export interface ChartProps<P extends Timed> {
  points: readonly P[];
  start: number;
  end: number;
  series: Series<P>[];
  minTop: number;
  bytes: boolean;
  compact?: boolean;
  height: number;
  label: string;
  // Written in gaps wider than 90 pixels.
  stopped: string;
  formatValue: (v: number) => string;
  // The readout of the selected point.
  readout: (p: P) => ComponentChildren;
}

const AXIS_W = 64;
const TIME_H = 20;
const PAD_TOP = 8;
const STOPPED_MIN_PX = 90;

function useWidth(): [{ current: HTMLDivElement | null }, number] {
  const ref = useRef<HTMLDivElement | null>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.clientWidth);
    if (typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, width];
}

export function Chart<P extends Timed>(p: ChartProps<P>) {
  const [ref, measured] = useWidth();
  const width = Math.max(measured || 600, 160);
  const [selected, setSelected] = useState<number>(-1);
  const plotW = width - AXIS_W;
  const plotH = p.height - TIME_H - PAD_TOP;
  const span = Math.max(1, p.end - p.start);
  const x = (t: number) => AXIS_W + ((t - p.start) / span) * plotW;

  const layout = useMemo(() => layoutPoints(p.points, p.start, p.end), [p.points, p.start, p.end]);
  const shown = useMemo(() => layout.runs.flat(), [layout]);
  let largest = 0;
  for (const pt of shown) for (const s of p.series) largest = Math.max(largest, s.value(pt) ?? 0);
  const axis = valueAxis(largest, p.minTop, { bytes: p.bytes, compact: p.compact });
  const y = (v: number) => PAD_TOP + plotH - (v / axis.top) * plotH;
  const ticks = timeTicks(p.start, p.end, plotW);

  // The selection follows the points as they move; it goes when its point leaves the range.
  const sel = selected >= 0 && selected < shown.length ? shown[selected] : null;

  const paths = p.series.map((s) => {
    let d = '';
    for (const run of layout.runs) {
      let open = false;
      for (const pt of run) {
        const v = s.value(pt);
        if (v === null) {
          open = false;
          continue;
        }
        d += `${open ? 'L' : 'M'}${x(pt.at).toFixed(1)} ${y(v).toFixed(1)}`;
        open = true;
      }
    }
    return { s, d };
  });

  const clip = `clip-${p.label.replace(/\W+/g, '')}-${p.height}`;
  const hatch = `hatch-${clip}`;
  const pick = (clientX: number, el: Element) => {
    const box = el.getBoundingClientRect();
    const t = p.start + ((clientX - box.left - AXIS_W) / plotW) * span;
    setSelected(nearestPoint(shown, t));
  };

  return (
    <div class="chart" ref={ref} data-compact={p.compact ? '' : undefined}>
      <svg
        width={width}
        height={p.height}
        role="img"
        aria-label={p.label}
        tabIndex={0}
        onPointerMove={(e) => pick(e.clientX, e.currentTarget)}
        onPointerDown={(e) => pick(e.clientX, e.currentTarget)}
        onPointerLeave={() => setSelected(-1)}
        onBlur={() => setSelected(-1)}
        onKeyDown={(e) => {
          if (!['ArrowLeft', 'ArrowRight', 'Home', 'End'].includes(e.key)) return;
          e.preventDefault();
          setSelected(stepSelection(selected, shown.length, e.key));
        }}
      >
        <defs>
          <clipPath id={clip}>
            <rect x={AXIS_W} y={0} width={plotW} height={p.height - TIME_H} />
          </clipPath>
          <pattern id={hatch} width="8" height="8" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">
            <line x1="0" y1="0" x2="0" y2="8" class="chart-hatch-line" />
          </pattern>
        </defs>
        {axis.ticks.map((v) => (
          <g key={v} class="chart-grid">
            <line x1={AXIS_W} x2={width} y1={y(v)} y2={y(v)} />
            <text x={AXIS_W - 6} y={y(v)} dy="0.35em" text-anchor="end">
              {p.formatValue(v)}
            </text>
          </g>
        ))}
        {ticks.ticks.map((t) => (
          <g key={t} class="chart-time">
            <line x1={x(t)} x2={x(t)} y1={PAD_TOP} y2={PAD_TOP + plotH} />
            <text x={x(t)} y={p.height - 5} text-anchor={x(t) > width - 30 ? 'end' : 'middle'}>
              {clockLabel(t)}
            </text>
          </g>
        ))}
        <g clip-path={`url(#${clip})`}>
          {layout.gaps.map(([a, b]) => {
            const x0 = Math.max(AXIS_W, x(a));
            const x1 = Math.min(width, x(b));
            if (x1 - x0 < 1) return null;
            return (
              <g key={`${a}-${b}`} class="chart-gap">
                <rect x={x0} y={PAD_TOP} width={x1 - x0} height={plotH} fill={`url(#${hatch})`} />
                {x1 - x0 > STOPPED_MIN_PX && (
                  <text x={(x0 + x1) / 2} y={PAD_TOP + plotH / 2} dy="0.35em" text-anchor="middle">
                    {p.stopped}
                  </text>
                )}
              </g>
            );
          })}
          {paths.map(({ s, d }) => (
            <path key={s.id} d={d} class="chart-line" data-series={s.id} stroke={s.color} stroke-dasharray={s.dashed ? '5 4' : undefined} />
          ))}
          {sel && (
            <g class="chart-selection">
              <line x1={x(sel.at)} x2={x(sel.at)} y1={PAD_TOP} y2={PAD_TOP + plotH} />
              {p.series.map((s) => {
                const v = s.value(sel);
                return v === null ? null : <circle key={s.id} cx={x(sel.at)} cy={y(v)} r="3.5" fill={s.color} />;
              })}
            </g>
          )}
        </g>
      </svg>
      {sel && (
        <div
          class="chart-readout"
          data-readout
          style={{ left: `${Math.min(Math.max(x(sel.at) - 90, 0), Math.max(0, width - 190))}px` }}
        >
          <div class="mono dim">{clockLabel(sel.at)}</div>
          {p.readout(sel)}
        </div>
      )}
    </div>
  );
}
