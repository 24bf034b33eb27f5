// The tooltip of a row: what the location is, how it is reached, its latency and a chart of the
// recent pings.
import { useShell } from '../app/context';
import { latencyClass } from '../format/figures';
import { countryName, historyStats, protocolLabel, sectionOf, type NodeSummary } from './model';
import { displayName, parseTitle } from './title';

export interface TipTarget {
  // null: the automatic row.
  node: NodeSummary | null;
  rect: { left: number; top: number; right: number; bottom: number };
}

export interface TipProps {
  target: TipTarget;
  ms: number | null | undefined;
  history: (number | null)[] | undefined;
  // The ping kind as the latency reads.
  pingKind: string;
  live: boolean;
  best: { name: string; ms: number } | null;
  onEnter: () => void;
  onLeave: () => void;
}

const WIDTH = 280;

function place(r: TipTarget['rect']): { left: number; top: number } {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  // Beside the row when there is room, else under it.
  if (r.right + 8 + WIDTH <= vw - 8) return { left: r.right + 8, top: Math.max(8, Math.min(r.top, vh - 260)) };
  const left = Math.max(8, Math.min(r.left, vw - WIDTH - 8));
  return r.bottom + 240 < vh ? { left, top: r.bottom + 4 } : { left, top: Math.max(8, r.top - 244) };
}

export function Tooltip(p: TipProps) {
  const shell = useShell();
  const { t, plural } = shell.texts;
  const lang = shell.texts.lang();
  const n = p.target.node;
  const pos = place(p.target.rect);
  const style = { left: `${pos.left}px`, top: `${pos.top}px`, width: `${WIDTH}px` };
  if (!n) {
    return (
      <div class="loc-tip" role="tooltip" style={style} onMouseEnter={p.onEnter} onMouseLeave={p.onLeave}>
        <div class="tip-name">{t('sidebar.auto')}</div>
        <div class="tip-desc">{t('tip.auto')}</div>
        {p.best && (
          <div class="tip-fact">
            {t('sidebar.autoHint')} {p.best.name} · <span class="mono">{t('tip.ms', { ms: p.best.ms })}</span>
          </div>
        )}
      </div>
    );
  }
  const info = parseTitle(n.name);
  const section = sectionOf(n);
  const facts: string[] = [];
  if (info.kind === 'auto') facts.push(t('tip.auto'));
  if (n.country) facts.push(countryName(n.country, lang));
  if (section) facts.push(section === 'local' ? t('local.title') : section === 'DEV' ? t('sidebar.dev') : section);
  const h = historyStats(p.history);
  const rows: [string, string][] = [];
  const proto = protocolLabel(n.protocol);
  const sec = protocolLabel(n.security);
  const tr = protocolLabel(n.transport);
  if (proto) rows.push([t('tip.protocol'), proto]);
  if (sec) rows.push([t('tip.security'), sec]);
  if (tr) rows.push([t('tip.transport'), tr]);
  if (n.members > 0) rows.push([t('tip.balancer'), plural('tip.servers', n.members)]);
  if (n.panel) rows.push([t('tip.routing'), t('tip.routing.panel')]);
  const latency = p.ms === undefined ? t('tip.ping.never') : p.ms === null ? t('sidebar.timeout') : t('tip.ms', { ms: p.ms });
  const max = h ? Math.max(h.max, 1) : 1;
  return (
    <div class="loc-tip" role="tooltip" style={style} onMouseEnter={p.onEnter} onMouseLeave={p.onLeave} data-tip={n.id}>
      <div class="tip-name">{displayName(n.name, t)}</div>
      {n.description && <div class="tip-desc">{n.description}</div>}
      {(facts.length > 0 || p.live) && (
        <div class="tip-facts">
          {facts.join(' · ')}
          {p.live && <div class="tip-live">{t('tip.connected')}</div>}
        </div>
      )}
      {info.achn && <div class="tip-note">{t('node.achn.about')}</div>}
      {n.multiplier != null && n.multiplier !== 1 && (
        <div class="tip-note warn">
          {t('sidebar.multiplier', { n: n.multiplier })} — {t('sidebar.multiplier.hint')}
        </div>
      )}
      {rows.length > 0 && (
        <dl class="tip-rows">
          {rows.map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
        </dl>
      )}
      <div class="tip-ping">
        <span>{t('tip.ping', { kind: t('ping.kind.' + p.pingKind) })}</span>
        <span class="mono" data-class={latencyClass(p.ms)}>
          {latency}
        </span>
      </div>
      <div class="tip-history">
        <div class="tip-sub">{t('tip.history')}</div>
        {h ? (
          <>
            <div class="tip-chart" aria-hidden="true">
              {h.values.map((v, i) => (
                <span
                  key={i}
                  data-class={latencyClass(v)}
                  style={{ height: v === null ? '100%' : `${Math.max(6, (v / max) * 100)}%` }}
                />
              ))}
            </div>
            <div class="tip-stats mono">
              {t('tip.stats', { min: h.min, avg: h.avg, max: h.max })} · {t('tip.loss', { loss: h.loss })}
            </div>
          </>
        ) : (
          <div class="dim">{t('tip.history.empty')}</div>
        )}
      </div>
    </div>
  );
}
