// The list of recent destinations with their routes.
import { memo } from 'preact/compat';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useLang, useShell, useStore, useVisibleInterval } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { errorLine } from '../shell/error-text';
import { useHidden } from './poll';
import {
  arrange,
  connKey,
  formatAddress,
  groups,
  matches,
  readConnections,
  routeCounts,
  sameRows,
  since,
  type Conn,
  type RouteFilter,
} from './model';
import type { Texts } from '../i18n/texts';

const REPEAT_MS = 2000;
const CLOCK_MS = 5000;

type Report = { key: string; text: string; failed: boolean };

interface RowProps {
  c: Conn;
  open: boolean;
  now: number;
  report: Report | null;
  toggle: (key: string) => void;
  addRule: (c: Conn, target: 'proxy' | 'direct') => void;
  tx: Texts;
}

function ago(tx: Texts, lastSeen: number, now: number): string {
  const s = since(lastSeen, now);
  return s.count === undefined ? tx.t(s.key) : tx.plural(s.key, s.count);
}

function Row({ c, open, now, report, toggle, addRule, tx }: RowProps) {
  const { t } = tx;
  const key = connKey(c);
  const address = formatAddress(c.host, c.port);
  return (
    <li class={open ? 'conn-row open' : 'conn-row'} data-route={c.route} data-key={key}>
      <button class="conn-summary" aria-expanded={open} onClick={() => toggle(key)}>
        <span class="conn-address mono" title={address}>
          {address}
        </span>
        <span class={c.process ? 'conn-process' : 'conn-process dim'} title={c.process ?? t('connections.unknownApp')}>
          {c.process ?? t('connections.unknownApp')}
        </span>
        <span class="conn-seen dim">
          ×{c.count} · {ago(tx, c.lastSeen, now)}
        </span>
        <span class="conn-route" data-route={c.route}>
          {t('connections.route.' + c.route)}
        </span>
      </button>
      {open && (
        <div class="conn-details" data-selectable>
          <div class="conn-full mono">{address}</div>
          <div class="conn-full">{c.process ?? t('connections.unknownApp')}</div>
          <p class="dim">{t('connections.ruleHint')}</p>
          <div class="conn-actions">
            {c.route !== 'proxy' && (
              <button class="ghost" onClick={() => addRule(c, 'proxy')}>
                {t('connections.toProxy')}
              </button>
            )}
            {c.route !== 'direct' && (
              <button class="ghost" onClick={() => addRule(c, 'direct')}>
                {t('connections.toDirect')}
              </button>
            )}
          </div>
          {report && report.key === key && (
            <p class={report.failed ? 'conn-report warn' : 'conn-report ok'} role="status">
              {report.text}
            </p>
          )}
        </div>
      )}
    </li>
  );
}

interface GroupProps extends Omit<RowProps, 'c' | 'open' | 'report'> {
  rows: Conn[];
  openKey: string | null;
  report: Report | null;
  lang: string;
}

// Re-renders only when one of its rows, or what one of them shows, changed.
const Group = memo(
  function Group(p: GroupProps) {
    return (
      <>
        {p.rows.map((c) => {
          const k = connKey(c);
          return <Row key={k} c={c} open={p.openKey === k} now={p.now} report={p.openKey === k ? p.report : null} toggle={p.toggle} addRule={p.addRule} tx={p.tx} />;
        })}
      </>
    );
  },
  (a, b) => {
    const mine = (g: GroupProps, k: string | null) => (k !== null && g.rows.some((c) => connKey(c) === k) ? k : null);
    return (
      sameRows(a.rows, b.rows) &&
      a.now === b.now &&
      a.lang === b.lang &&
      mine(a, a.openKey) === mine(b, b.openKey) &&
      (mine(b, b.openKey) === null || a.report === b.report)
    );
  },
);

export function ListTab() {
  const shell = useShell();
  const tx = shell.texts;
  const { t } = tx;
  const lang = useLang();
  const hidden = useHidden();
  const connected = useStore((s) => s.connection?.status === 'connected') === true;
  const [answer, setAnswer] = useState<Conn[] | null>(null);
  const [shown, setShown] = useState<Conn[]>([]);
  const [failed, setFailed] = useState(false);
  const [openKey, setOpenKey] = useState<string | null>(null);
  const [route, setRoute] = useState<RouteFilter>('all');
  const [search, setSearch] = useState('');
  const [now, setNow] = useState(() => Date.now());
  const [restart, setRestart] = useState(0);
  const [confirm, setConfirm] = useState(false);
  const [report, setReport] = useState<Report | null>(null);
  const frozen = useRef(false);
  const openRef = useRef<string | null>(null);
  const latest = useRef<Conn[]>([]);
  // Bumped by a clear: an answer asked for before it still holds the cleared entries.
  const clears = useRef(0);

  // Fetch; while connected again 2 s after each answer, else once. Showing the interface again,
  // a change of the connection or a retry starts over; a stopped run's answer is void.
  useEffect(() => {
    if (hidden) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const run = async () => {
      const asked = clears.current;
      try {
        const rows = readConnections(await shell.ops.getConnections());
        if (!live) return;
        if (asked === clears.current) {
          latest.current = rows;
          setAnswer(rows);
          setShown((prev) => arrange(prev, rows, frozen.current));
          setFailed(false);
        }
      } catch {
        if (!live) return;
        setFailed(true);
      }
      if (live && connected) timer = setTimeout(run, REPEAT_MS);
    };
    void run();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [hidden, connected, restart, shell]);

  // Only this clock moves the "last seen" times, so an answer re-renders just the groups it changed.
  useVisibleInterval(() => setNow(Date.now()), CLOCK_MS);

  // Rows hold on to this between their renders: it reads the open entry through the ref.
  const toggle = (key: string) => {
    setReport(null);
    const next = frozen.current && openRef.current === key ? null : key;
    openRef.current = next;
    frozen.current = next !== null;
    // Closing the entry lets the list take the program's order again.
    if (next === null) setShown(latest.current);
    setOpenKey(next);
  };

  const addRule = async (c: Conn, target: 'proxy' | 'direct') => {
    const key = connKey(c);
    try {
      await shell.ops.addRouteRule(c.host, target);
      setReport({ key, text: t('connections.added.' + target), failed: false });
    } catch (e) {
      setReport({ key, text: errorLine(tx, e), failed: true });
    }
  };

  const clear = async () => {
    setConfirm(false);
    try {
      await shell.ops.clearConnections();
      clears.current += 1;
      latest.current = [];
      setAnswer([]);
      setShown([]);
      openRef.current = null;
      frozen.current = false;
      setOpenKey(null);
    } catch (e) {
      shell.showError(e);
    }
  };

  const counts = useMemo(() => routeCounts(shown), [shown]);
  const visible = useMemo(() => shown.filter((c) => matches(c, route, search)), [shown, route, search]);
  const filtered = route !== 'all' || search.trim() !== '';
  const chunks = useMemo(() => groups(visible), [visible]);

  return (
    <div class="conn-list-tab">
      <div class="conn-toolbar">
        <div class="conn-chips" role="group" aria-label={t('connections.routeFilter')}>
          {(['all', 'proxy', 'direct', 'block'] as RouteFilter[]).map((r) => (
            <button key={r} class={route === r ? 'conn-chip on' : 'conn-chip'} aria-pressed={route === r} data-route-filter={r} onClick={() => setRoute(r)}>
              {r === 'all' ? t('connections.all') : t('connections.route.' + r)}
              <span class="chip-count">{counts[r]}</span>
            </button>
          ))}
        </div>
        <input
          class="search"
          type="search"
          placeholder={t('connections.search')}
          aria-label={t('connections.search')}
          value={search}
          onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
        />
        {connected && (
          <span class={openKey === null ? 'conn-live' : 'conn-live paused'} data-live={openKey === null ? 'live' : 'paused'}>
            {t(openKey === null ? 'connections.live' : 'connections.paused')}
          </span>
        )}
        <button class="ghost small" disabled={shown.length === 0} onClick={() => setConfirm(true)}>
          {t('connections.clear')}
        </button>
      </div>
      {failed && (
        <div class="conn-failed" role="alert">
          <span>{t('connections.loadFailed')}</span>
          <button class="ghost small" onClick={() => setRestart((n) => n + 1)}>
            {t('connections.retry')}
          </button>
        </div>
      )}
      {answer === null && !failed && <p class="conn-empty dim">{t('connections.loading')}</p>}
      {answer !== null && shown.length === 0 && (
        <div class="conn-empty">
          <p class="conn-empty-title">{t('connections.empty')}</p>
          <p class="dim">{t(connected ? 'connections.waiting' : 'connections.notConnected')}</p>
        </div>
      )}
      {shown.length > 0 && visible.length === 0 && (
        <div class="conn-empty">
          <p class="conn-empty-title">{t('logs.noMatch')}</p>
          <p class="dim">{t('connections.noMatchHint')}</p>
          <button
            class="ghost small"
            onClick={() => {
              setRoute('all');
              setSearch('');
            }}
          >
            {t('logs.reset')}
          </button>
        </div>
      )}
      {visible.length > 0 && (
        <ul class="conn-rows">
          {chunks.map((rows, i) => (
            <Group key={i} rows={rows} openKey={openKey} now={now} report={report} toggle={toggle} addRule={addRule} tx={tx} lang={lang} />
          ))}
        </ul>
      )}
      {shown.length > 0 && (
        <p class="conn-footer dim">
          {filtered ? t('logs.filteredCount', { count: visible.length, total: shown.length }) : t('logs.count', { count: shown.length })}
        </p>
      )}
      {confirm && (
        <Dialog kind="connections-clear" title={t('connections.clearTitle')} onClose={() => setConfirm(false)}>
          <p>{t('connections.clearHint')}</p>
          <div class="actions">
            <button class="ghost" onClick={() => setConfirm(false)}>
              {t('common.cancel')}
            </button>
            <button class="primary" onClick={() => void clear()}>
              {t('connections.clear')}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
