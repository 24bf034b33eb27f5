// The locations list: beside the page, inline under the home screen in narrow windows, or as the
// "change location" dialog of the compact home screen.
import type { ComponentChildren } from 'preact';
import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useLang, useOps, usePick, useShell, useVisibleInterval } from '../app/context';
import { latencyClass } from '../format/figures';
import type { Settings } from '../generated/contract';
import type { State } from '../shell/state';
import { displayedLocation } from './current';
import { CountryFlag } from './flag';
import { LocIcon } from './icons';
import {
  SORTS,
  bestLocation,
  buildItems,
  familyLabel,
  families,
  filtersActive,
  keyHint,
  keyNames,
  listView,
  nodesOf,
  updatedText,
  type Item,
  type KeySummary,
  type ListView,
  type NodeSummary,
  type Pings,
} from './model';
import { SubCard } from './sub-card';
import { displayName, parseTitle } from './title';
import { Tooltip, type TipTarget } from './tooltip';
import '../styles/locations.css';

export { locationTitleOf } from './title';

export interface LocationsProps {
  form: 'side' | 'inline' | 'dialog';
  narrow: boolean;
  // Told after a row was chosen (the dialog closes).
  onPicked?: () => void;
}


// Heights of the list's items: rows are drawn only where the list is scrolled to.
const HEIGHT = { auto: 52, head: 30, row: 46 } as const;
const OVERSCAN = 6;
const NONE: string[] = [];
const NO_PINGS: Pings = {};
const TIP_DELAY = 450;
const TIP_GRACE = 120;

// While pings run, the sort keeps the latencies from before the run so rows do not jump.
function useSortPings(): (s: Pick<State, 'pings'>) => Pings {
  const shell = useShell();
  const ref = useRef<{ frozen: Pings | null; last: Pings } | null>(null);
  if (!ref.current) {
    const s = shell.store?.get();
    ref.current = { frozen: s && s.pinging?.length ? s.pings : null, last: s?.pings ?? {} };
  }
  useEffect(() => {
    const store = shell.store;
    if (!store) return;
    return store.subscribe((s) => {
      const r = ref.current!;
      const running = (s.pinging?.length ?? 0) > 0;
      if (running && !r.frozen) r.frozen = r.last;
      if (!running) r.frozen = null;
      r.last = s.pings ?? {};
    });
  }, [shell]);
  return (s) => ref.current!.frozen ?? s.pings ?? {};
}

interface RowProps {
  idx: number;
  top: number;
  node: NodeSummary;
  name: string;
  achnMark: boolean;
  ms: number | null | undefined;
  pinging: boolean;
  fav: boolean;
  current: boolean;
  live: boolean;
  focusable: boolean;
  narrow: boolean;
  // Texts re-render on a language switch.
  lang: string;
  act: Actions;
}

interface Actions {
  t: (key: string, v?: Record<string, string | number>) => string;
  select(id: string | null): void;
  ping(id: string): void;
  favorite(id: string): void;
  tipEnter(node: NodeSummary | null, el: HTMLElement): void;
  tipLeave(): void;
}

function Latency({ ms, pinging, narrow, t }: { ms: number | null | undefined; pinging: boolean; narrow: boolean; t: Actions['t'] }) {
  if (pinging) return <span class="loc-ms" data-class="pinging"><span class="loc-spinner" aria-label={t('sidebar.pinging')} /></span>;
  const cls = latencyClass(ms);
  const text = ms === undefined ? '—' : ms === null ? '×' : narrow ? String(ms) : t('tip.ms', { ms });
  return (
    <span class="loc-ms mono" data-class={cls} title={ms === null ? t('sidebar.timeout') : undefined}>
      {text}
    </span>
  );
}

function Flag({ node }: { node: NodeSummary }) {
  const kind = parseTitle(node.name).kind;
  if (kind === 'auto') return <span class="loc-flag icon-flag"><LocIcon name="bolt" /></span>;
  if (kind === 'youtube') return <span class="loc-flag icon-flag youtube"><LocIcon name="play" /></span>;
  if (!node.country) return <span class="loc-flag icon-flag"><LocIcon name="globe" /></span>;
  return <CountryFlag class="loc-flag" code={node.country} />;
}

const Row = memo(function Row(p: RowProps) {
  const { t } = p.act;
  const n = p.node;
  return (
    <div
      class="loc-row"
      role="listitem"
      data-idx={p.idx}
      data-id={n.id}
      data-current={p.current ? '' : undefined}
      data-live={p.live ? '' : undefined}
      aria-current={p.current ? 'true' : undefined}
      tabIndex={p.focusable ? 0 : -1}
      style={{ transform: `translateY(${p.top}px)` }}
      onClick={(e) => {
        if ((e.target as HTMLElement).closest('button')) return;
        p.act.select(n.id);
      }}
      onMouseEnter={(e) => p.act.tipEnter(n, e.currentTarget as HTMLElement)}
      onMouseLeave={() => p.act.tipLeave()}
    >
      <Flag node={n} />
      <div class="loc-main">
        <div class="loc-name">
          <span class="loc-title">{p.name}</span>
          {p.achnMark && <span class="loc-achn" title={t('node.achn.title')}><LocIcon name="shield" size={13} /></span>}
          {p.live && <span class="loc-live" aria-label={t('tip.connected')} />}
          {n.recommended && <span class="loc-badge ok">{t('sidebar.recommended')}</span>}
          {n.multiplier != null && n.multiplier !== 1 && <span class="loc-badge warn">{t('sidebar.multiplier', { n: n.multiplier })}</span>}
        </div>
        {n.description && <div class="loc-desc">{n.description}</div>}
      </div>
      <div class="loc-actions" data-fav={p.fav ? '' : undefined}>
        <button class="loc-btn" tabIndex={-1} data-action="ping" title={t('sidebar.pingOne')} aria-label={t('sidebar.pingOne')} onClick={() => p.act.ping(n.id)}>
          <LocIcon name="ping" size={15} />
        </button>
        <button
          class="loc-btn star"
          tabIndex={-1}
          data-action="favorite"
          aria-pressed={p.fav}
          title={t(p.fav ? 'sidebar.unfavorite' : 'sidebar.favorite')}
          aria-label={t(p.fav ? 'sidebar.unfavorite' : 'sidebar.favorite')}
          onClick={() => p.act.favorite(n.id)}
        >
          <LocIcon name="star" size={15} filled={p.fav} />
        </button>
      </div>
      <Latency ms={p.ms} pinging={p.pinging} narrow={p.narrow} t={t} />
    </div>
  );
});

function AutoRow(p: { idx: number; top: number; current: boolean; focusable: boolean; best: { name: string; ms: number } | null; act: Actions }) {
  const { t } = p.act;
  return (
    <div
      class="loc-row auto"
      role="listitem"
      data-idx={p.idx}
      data-id=""
      data-auto=""
      data-current={p.current ? '' : undefined}
      aria-current={p.current ? 'true' : undefined}
      tabIndex={p.focusable ? 0 : -1}
      style={{ transform: `translateY(${p.top}px)`, height: `${HEIGHT.auto}px` }}
      onClick={() => p.act.select(null)}
      onMouseEnter={(e) => p.act.tipEnter(null, e.currentTarget as HTMLElement)}
      onMouseLeave={() => p.act.tipLeave()}
    >
      <span class="loc-flag icon-flag accent"><LocIcon name="bolt" /></span>
      <div class="loc-main">
        <div class="loc-name"><span class="loc-title">{t('sidebar.auto')}</span></div>
        {p.best && (
          <div class="loc-desc">
            {t('sidebar.autoHint')} {p.best.name} · <span class="mono">{t('tip.ms', { ms: p.best.ms })}</span>
          </div>
        )}
      </div>
    </div>
  );
}

function Menu(p: { open: boolean; onClose: () => void; children: ComponentChildren; kind: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!p.open) return;
    const down = (e: Event) => {
      const el = box.current;
      if (el && !el.contains(e.target as Node) && !(e.target as HTMLElement).closest?.(`[data-menu-button="${p.kind}"]`)) p.onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        p.onClose();
      }
    };
    document.addEventListener('pointerdown', down, true);
    box.current?.addEventListener('keydown', key);
    const el = box.current;
    return () => {
      document.removeEventListener('pointerdown', down, true);
      el?.removeEventListener('keydown', key);
    };
  }, [p.open]);
  if (!p.open) return null;
  return (
    <div ref={box} class="loc-menu" data-menu={p.kind} role="menu">
      {p.children}
    </div>
  );
}

function saveView(shell: ReturnType<typeof useShell>, change: Partial<ListView>) {
  void shell.saveSettingsToast((cur: Settings) => ({
    ...cur,
    locations: { ...cur.locations, ...change },
  }));
}

function Footer() {
  const shell = useShell();
  const { t, plural } = shell.texts;
  const [now, setNow] = useState(() => Date.now());
  useVisibleInterval(() => setNow(Date.now()), 30_000);
  const s = usePick('profile', 'settings', 'refreshing');
  if (!s) return null;
  const profile = s.profile as { meta?: unknown; fetchedAt?: number; lastError?: string | null } | null;
  if (!s.settings?.subscriptionUrl || !profile) return null;
  const refresh = async () => {
    if (!shell.store || shell.store.get().refreshing) return;
    shell.store.set({ refreshing: true });
    try {
      await shell.ops.refreshSubscription();
    } catch (e) {
      shell.showError(e);
    } finally {
      shell.store.set({ refreshing: false });
      setNow(Date.now());
    }
  };
  const when = profile.lastError
    ? t('sidebar.refreshFailed')
    : t('sidebar.updated', {
        time: updatedText(profile.fetchedAt ?? 0, Math.max(now, Date.now() - 30_000), t, plural, (ms) =>
          shell.texts.date(ms, { day: 'numeric', month: 'short' }),
        ),
      });
  return (
    <div class="loc-footer">
      <SubCard meta={profile.meta} now={now} />
      <div class="loc-updated">
        <span class={profile.lastError ? 'warn' : 'dim'} data-updated>
          {when}
        </span>
        <button
          class="icon-button loc-refresh"
          data-spinning={s.refreshing ? '' : undefined}
          disabled={s.refreshing}
          title={t('sidebar.refresh')}
          aria-label={t('sidebar.refresh')}
          onClick={() => void refresh()}
        >
          <LocIcon name="refresh" />
        </button>
      </div>
    </div>
  );
}

function KeySwitcher({ keys }: { keys: KeySummary[] }) {
  const shell = useShell();
  const { t, plural } = shell.texts;
  const names = keyNames(keys);
  const now = Date.now();
  const active = keys.findIndex((k) => k.active);
  return (
    <label class="loc-keys">
      <span class="loc-keys-label">{t('keys.switch')}</span>
      <select
        value={active >= 0 ? keys[active].id : ''}
        onChange={(e) => {
          const id = (e.currentTarget as HTMLSelectElement).value;
          if (id && id !== keys[active]?.id) shell.ops.switchSubscription(id).catch((err) => shell.showError(err));
        }}
      >
        {active < 0 && <option value="" />}
        {keys.map((k, i) => (
          <option key={k.id} value={k.id} data-key-name={names[i]}>
            {names[i]} · {keyHint(k, now, t, (key, n) => plural(key, n))}
          </option>
        ))}
      </select>
    </label>
  );
}

function Tools({ view, fams, narrow }: { view: ListView; fams: string[]; narrow: boolean }) {
  const shell = useShell();
  const { t } = shell.texts;
  const [menu, setMenu] = useState<'sort' | 'filter' | null>(null);
  const toggle = (m: 'sort' | 'filter') => setMenu((cur) => (cur === m ? null : m));
  const active = filtersActive(view);
  return (
    <div class="loc-tools-buttons">
      <button
        class={narrow ? 'loc-tool icon-only' : 'loc-tool'}
        data-menu-button="sort"
        aria-expanded={menu === 'sort'}
        title={t('sidebar.sort')}
        aria-label={t('sidebar.sort')}
        onClick={() => toggle('sort')}
      >
        <LocIcon name="sort" />
        {!narrow && <span>{t('sort.' + view.sort)}</span>}
      </button>
      <button
        class={narrow ? 'loc-tool icon-only' : 'loc-tool'}
        data-menu-button="filter"
        data-active={active ? '' : undefined}
        aria-expanded={menu === 'filter'}
        title={narrow ? t('sidebar.filters') : undefined}
        aria-label={t('sidebar.filters')}
        onClick={() => toggle('filter')}
      >
        <LocIcon name="filter" />
        {!narrow && <span>{t('sidebar.filters')}</span>}
      </button>
      <Menu open={menu === 'sort'} kind="sort" onClose={() => setMenu(null)}>
        {SORTS.map((k) => (
          <button
            key={k}
            role="menuitemradio"
            aria-checked={view.sort === k}
            data-sort={k}
            class="loc-menu-item"
            onClick={() => {
              setMenu(null);
              if (view.sort !== k) saveView(shell, { sort: k });
            }}
          >
            <span class="mark">{view.sort === k && <LocIcon name="check" size={14} />}</span>
            {t('sort.' + k)}
          </button>
        ))}
      </Menu>
      <Menu open={menu === 'filter'} kind="filter" onClose={() => setMenu(null)}>
        {(
          [
            ['groupByCountry', 'filter.group'],
            ['hideUnavailable', 'filter.hideUnavailable'],
            ['hideMultiplied', 'filter.hideMultiplied'],
          ] as const
        ).map(([k, label]) => (
          <button
            key={k}
            role="menuitemcheckbox"
            aria-checked={view[k]}
            data-filter={k}
            class="loc-menu-item"
            onClick={() => saveView(shell, { [k]: !view[k] })}
          >
            <span class="mark">{view[k] && <LocIcon name="check" size={14} />}</span>
            {t(label)}
          </button>
        ))}
        {fams.length >= 2 && (
          <div class="loc-chips-box">
            <div class="loc-menu-sub">{t('filter.transports')}</div>
            <div class="loc-chips">
              {fams.map((f) => {
                const on = view.transports.includes(f);
                return (
                  <button
                    key={f}
                    class="loc-chip"
                    aria-pressed={on}
                    data-transport={f}
                    onClick={() =>
                      saveView(shell, { transports: on ? view.transports.filter((x) => x !== f) : [...view.transports, f] })
                    }
                  >
                    {familyLabel(f)}
                  </button>
                );
              })}
            </div>
          </div>
        )}
        <button
          class="loc-menu-item reset"
          disabled={!active}
          data-filter="reset"
          onClick={() => {
            setMenu(null);
            saveView(shell, { groupByCountry: false, hideUnavailable: false, hideMultiplied: false, transports: [] });
          }}
        >
          <span class="mark" />
          {t('filter.reset')}
        </button>
      </Menu>
    </div>
  );
}

function offsetsOf(items: Item[]): number[] {
  const out = new Array<number>(items.length + 1);
  let y = 0;
  for (let i = 0; i < items.length; i++) {
    out[i] = y;
    y += HEIGHT[items[i].kind];
  }
  out[items.length] = y;
  return out;
}

// The first item whose bottom is below `y`.
function firstBelow(offsets: number[], y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return Math.max(0, lo);
}

export function Locations(p: LocationsProps) {
  const shell = useShell();
  const s = usePick('profile', 'settings', 'pings', 'pinging', 'connection', 'subscriptions', 'pingHistory');
  const lang = useLang();
  const sortPingsOf = useSortPings();
  const ops = useOps();
  const [query, setQuery] = useState('');
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(600);
  const [focusIdx, setFocusIdx] = useState<number | null>(null);
  const [tip, setTip] = useState<TipTarget | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const timers = useRef<{ show: ReturnType<typeof setTimeout> | null; hide: ReturnType<typeof setTimeout> | null }>({ show: null, hide: null });
  const tipRef = useRef<TipTarget | null>(null);
  tipRef.current = tip;
  const sRef = useRef(s);
  sRef.current = s;
  const picked = useRef(p.onPicked);
  picked.current = p.onPicked;
  const t = shell.texts.t;

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setHeight(el.clientHeight || 600);
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const clearTimers = () => {
    if (timers.current.show) clearTimeout(timers.current.show);
    if (timers.current.hide) clearTimeout(timers.current.hide);
    timers.current.show = timers.current.hide = null;
  };
  useEffect(() => {
    const hide = () => {
      clearTimers();
      setTip(null);
    };
    window.addEventListener('blur', hide);
    return () => {
      window.removeEventListener('blur', hide);
      clearTimers();
    };
  }, []);

  const act = useMemo<Actions>(
    () => ({
      t: (key, v) => shell.texts.t(key, v),
      select(id) {
        const status = (sRef.current?.connection?.status as string | undefined) ?? 'disconnected';
        shell.ops.selectNode(id).catch((e) => {
          // The connection's own error panel tells what went wrong.
          if (((shell.store?.get().connection?.status as string | undefined) ?? status) !== 'error') shell.showError(e);
        });
        picked.current?.();
      },
      ping(id) {
        ops.pingNode(id).catch(() => undefined);
      },
      favorite(id) {
        ops.toggleFavorite(id).catch(() => undefined);
      },
      tipEnter(node, el) {
        const r = el.getBoundingClientRect();
        const target: TipTarget = { node, rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom } };
        clearTimers();
        if (tipRef.current) setTip(target);
        else timers.current.show = setTimeout(() => setTip(target), TIP_DELAY);
      },
      tipLeave() {
        if (timers.current.show) clearTimeout(timers.current.show);
        timers.current.show = null;
        if (tipRef.current && !timers.current.hide) {
          timers.current.hide = setTimeout(() => {
            timers.current.hide = null;
            setTip(null);
          }, TIP_GRACE);
        }
      },
    }),
    [shell, ops],
  );

  const nodes = useMemo(() => nodesOf(s?.profile ?? null), [s?.profile]);
  const view = useMemo(() => listView(s?.settings), [s?.settings?.locations]);
  const favorites = (s?.settings as { favorites?: string[] } | undefined)?.favorites ?? NONE;
  const pings = s?.pings ?? NO_PINGS;
  const sortPings = s ? sortPingsOf(s) : {};
  // Ping results arrive every frame while a round runs: the rows are rebuilt only when what they
  // depend on changed (the sort's latencies are held for the round; timeouts only when hidden).
  const built = useMemo(
    () => buildItems({ nodes, view, favorites, sortPings, pings, query, lang, t }),
    [nodes, view, favorites, view.sort === 'ping' ? sortPings : null, view.hideUnavailable ? pings : null, query, lang],
  );
  const offsets = useMemo(() => offsetsOf(built.items), [built]);
  const fams = useMemo(() => families(nodes), [nodes]);
  const best = useMemo(() => {
    const b = bestLocation(nodes, pings);
    return b ? { name: displayName(b.node.name, t), ms: b.ms } : null;
  }, [nodes, pings, lang]);

  if (!s) return null;
  const shown = displayedLocation(s);
  const conn = s.connection as { status?: string; nodeId?: string | null };
  const liveId = conn.status === 'connected' ? conn.nodeId ?? null : null;
  const pingingSet = new Set(s.pinging ?? []);
  const pingingCount = pingingSet.size;
  const favSet = new Set(favorites);
  const items = built.items;
  const selectable = (i: number) => items[i] && items[i].kind !== 'head';
  const firstSelectable = items.findIndex((it) => it.kind !== 'head');
  const rovingIdx = focusIdx !== null && selectable(focusIdx) ? focusIdx : firstSelectable;

  const total = offsets[items.length] ?? 0;
  const from = items.length ? Math.max(0, firstBelow(offsets, scroll) - OVERSCAN) : 0;
  let to = from;
  while (to < items.length && offsets[to] < scroll + height) to++;
  to = Math.min(items.length, to + OVERSCAN);
  const visible: number[] = [];
  for (let i = from; i < to; i++) visible.push(i);
  // The focused row stays drawn while it is scrolled away, so focus is not lost.
  if (rovingIdx >= 0 && (rovingIdx < from || rovingIdx >= to)) visible.push(rovingIdx);

  const moveTo = (i: number) => {
    const el = scroller.current;
    if (!el || i < 0 || i >= items.length) return;
    const top = offsets[i];
    const bottom = offsets[i + 1];
    if (top < el.scrollTop) el.scrollTop = top;
    else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
    setScroll(el.scrollTop);
    setFocusIdx(i);
    // A row scrolled into view is drawn after this render. The second try leaves alone a focus
    // that already moved into the row (a key pressed before the frame).
    const focus = () => {
      const row = el.querySelector(`[data-idx="${i}"]`) as HTMLElement | null;
      if (row && !row.contains(document.activeElement)) row.focus({ preventScroll: true });
    };
    focus();
    requestAnimationFrame(focus);
  };

  const onKey = (e: KeyboardEvent) => {
    const target = e.target as HTMLElement;
    const rowEl = target.closest('[data-idx]') as HTMLElement | null;
    if (!rowEl) return;
    const idx = Number(rowEl.dataset.idx);
    const step = (from: number, dir: 1 | -1) => {
      for (let i = from + dir; i >= 0 && i < items.length; i += dir) if (selectable(i)) return i;
      return -1;
    };
    switch (e.key) {
      case 'ArrowDown':
      case 'ArrowUp': {
        e.preventDefault();
        const next = step(idx, e.key === 'ArrowDown' ? 1 : -1);
        if (next >= 0) moveTo(next);
        break;
      }
      case 'Home':
        e.preventDefault();
        moveTo(step(-1, 1));
        break;
      case 'End':
        e.preventDefault();
        moveTo(step(items.length, -1));
        break;
      case 'ArrowLeft':
      case 'ArrowRight': {
        const stops = [rowEl, ...Array.from(rowEl.querySelectorAll<HTMLElement>('button'))];
        const at = stops.indexOf(target);
        const next = stops[at + (e.key === 'ArrowRight' ? 1 : -1)];
        if (next) {
          e.preventDefault();
          next.focus();
        }
        break;
      }
      case 'Enter':
      case ' ':
        if (target === rowEl) {
          e.preventDefault();
          const it = items[idx];
          if (it.kind === 'auto') act.select(null);
          else if (it.kind === 'row') act.select(it.node.id);
        }
        break;
      default:
        break;
    }
  };

  const tipNode = tip?.node ?? null;
  const pingKind = (() => {
    const kind = ((s.settings as { ping?: { kind?: string } }).ping?.kind as string | undefined) ?? 'tcp';
    const tunConnected = conn.status === 'connected' && (s.settings as { mode?: string }).mode === 'tun';
    return tunConnected && (kind === 'tcp' || kind === 'icmp') ? 'proxy_get' : kind;
  })();
  const keys = (s.subscriptions ?? []) as unknown as KeySummary[];

  return (
    <div class="locations" data-locations={p.form} data-narrow={p.narrow ? '' : undefined}>
      <div class="loc-header">
        <h2 class="loc-heading">
          {t('sidebar.title')} <span class="loc-count" data-count>{built.shown}</span>
        </h2>
        {pingingCount > 0 && (
          <span class="loc-pinging" data-pinging-count={pingingCount}>
            {t('sidebar.pingingLeft', { count: pingingCount })}
          </span>
        )}
        <button
          class="icon-button loc-ping-all"
          data-action="ping-all"
          disabled={pingingCount > 0 || nodes.length === 0}
          title={t('sidebar.ping')}
          aria-label={t('sidebar.ping')}
          onClick={() => ops.pingAll().catch((e) => shell.showError(e))}
        >
          <LocIcon name="ping" />
        </button>
      </div>
      {keys.length > 1 && <KeySwitcher keys={keys} />}
      <div class="loc-tools">
        <label class="loc-search">
          <LocIcon name="search" size={15} />
          <input
            type="search"
            value={query}
            placeholder={t('sidebar.search')}
            aria-label={t('sidebar.search')}
            onInput={(e) => {
              setQuery((e.currentTarget as HTMLInputElement).value);
              if (scroller.current) scroller.current.scrollTop = 0;
              setScroll(0);
            }}
          />
        </label>
        <Tools view={view} fams={fams} narrow={p.narrow} />
      </div>
      {built.hidden > 0 && (
        <div class="loc-hidden">
          <span>{shell.texts.plural('sidebar.hidden', built.hidden)}</span>
          <button
            class="loc-link-button"
            onClick={() => saveView(shell, { hideUnavailable: false, hideMultiplied: false, transports: [] })}
          >
            {t('filter.reset')}
          </button>
        </div>
      )}
      <div
        class="loc-scroll"
        ref={scroller}
        role="list"
        aria-label={t('sidebar.title')}
        onScroll={(e) => {
          setScroll((e.currentTarget as HTMLElement).scrollTop);
          if (tipRef.current || timers.current.show) {
            clearTimers();
            setTip(null);
          }
        }}
        onKeyDown={onKey}
        onFocusIn={(e) => {
          const el = (e.target as HTMLElement).closest('[data-idx]') as HTMLElement | null;
          if (el) setFocusIdx(Number(el.dataset.idx));
        }}
      >
        {nodes.length === 0 ? (
          <div class="loc-empty dim">{t('sidebar.empty')}</div>
        ) : built.shown === 0 && query.trim() !== '' ? (
          <div class="loc-empty dim">{t('sidebar.noMatch')}</div>
        ) : null}
        <div class="loc-space" style={{ height: `${total}px` }}>
          {visible.map((i) => {
            const it = items[i];
            if (it.kind === 'auto')
              return <AutoRow key="auto" idx={i} top={offsets[i]} current={shown.auto} focusable={i === rovingIdx} best={best} act={act} />;
            if (it.kind === 'head')
              return (
                <div key={'h' + it.key} class="loc-group" data-group={it.key} style={{ transform: `translateY(${offsets[i]}px)` }}>
                  {it.country ? (
                    <CountryFlag class="loc-flag small" code={it.country} />
                  ) : it.game ? (
                    <LocIcon name="game" size={14} />
                  ) : null}
                  <span class="loc-group-title">{it.title}</span>
                  <span class="loc-group-count">{it.count}</span>
                </div>
              );
            const n = it.node;
            return (
              <Row
                key={n.id}
                idx={i}
                top={offsets[i]}
                node={n}
                name={displayName(n.name, t)}
                achnMark={it.achnMark}
                ms={n.id in pings ? pings[n.id] : undefined}
                pinging={pingingSet.has(n.id)}
                fav={favSet.has(n.id)}
                current={!shown.auto && shown.id === n.id}
                live={liveId === n.id}
                focusable={i === rovingIdx}
                narrow={p.narrow}
                lang={lang}
                act={act}
              />
            );
          })}
        </div>
      </div>
      <Footer />
      {tip && (
        <Tooltip
          target={tip}
          ms={tipNode ? (tipNode.id in pings ? pings[tipNode.id] : undefined) : undefined}
          history={tipNode ? s.pingHistory?.[tipNode.id] : undefined}
          pingKind={pingKind}
          live={!!tipNode && liveId === tipNode.id}
          best={best}
          onEnter={() => clearTimers()}
          onLeave={() => act.tipLeave()}
        />
      )}
    </div>
  );
}
