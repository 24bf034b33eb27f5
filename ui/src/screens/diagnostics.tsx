// The diagnostics dialog's body: the health checks with their remedies, the UDP line test and, on
// Windows, the system check with repairs. The frame renders it inside its dialog.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLang, useOps, usePick, useShell, useVisibleInterval } from '../app/context';
import { ErrorBox } from '../dialogs/error-box';
import { brand } from '../brand';
import { isLinux } from '../platform';
import { openExternal } from '../shell/links';
import { asCommandError } from '../shell/error-text';
import type { Route } from '../frame/title-bar';
import { Screen } from './lazy';
import {
  RERUN_AFTER,
  detailShown,
  problemCount,
  renewLink,
  pathStatusKey,
  secondsLeft,
  showsAction,
  udpVerdict,
  type CheckItem,
  type UdpStats,
} from '../diagnostics/texts';
import { repairRun, startUdp, udpRun } from '../diagnostics/runs';
import { useCell } from '../diagnostics/use-cell';
import { saveReport } from '../diagnostics/report';
import '../styles/diagnostics.css';

export interface DiagnosticsProps {
  close: () => void;
  // The frame's location picker and navigation, when it hands them in.
  openLocations?: () => void;
  go?: (r: Route) => void;
}

// A note under the checks: a text, or a command failure shown with its advice.
type Note = { text: string } | { error: unknown } | null;

function NoteView({ note }: { note: Note }) {
  if (!note) return null;
  if ('error' in note) return <ErrorBox error={note.error} />;
  return (
    <p class="diag-note" role="status">
      {note.text}
    </p>
  );
}

function Checks({ close, openLocations, openSpeed }: { close: () => void; openLocations?: () => void; openSpeed: () => void }) {
  const shell = useShell();
  useLang();
  const s = usePick('profile');
  const { t } = shell.texts;
  const op = useOps();
  const [items, setItems] = useState<CheckItem[] | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [note, setNote] = useState<Note>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const generation = useRef(0);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const run = async () => {
    const gen = ++generation.current;
    setRunning(true);
    setError(null);
    try {
      const answer = await op.runDiagnostics();
      if (!live.current || gen !== generation.current) return;
      setItems(Array.isArray(answer) ? answer : []);
    } catch (e) {
      if (!live.current || gen !== generation.current) return;
      setItems(null);
      setError(e);
    } finally {
      if (live.current && gen === generation.current) setRunning(false);
    }
  };
  useEffect(() => {
    void run();
  }, []);

  const renew = renewLink(s?.profile ?? null, brand.siteUrl);

  const act = async (item: CheckItem) => {
    const a = item.action ?? '';
    setBusy(item.id);
    let next: Note = null;
    try {
      switch (a) {
        case 'pick_dns': {
          const address = await op.pickDirectDns();
          next = { text: t('dns.picked', { address: String(address ?? '') }) };
          break;
        }
        case 'renew':
          await openExternal(renew);
          break;
        case 'refresh':
          shell.store?.set({ refreshing: true });
          try {
            await op.refreshSubscription();
          } finally {
            shell.store?.set({ refreshing: false });
          }
          break;
        case 'relaunch_admin':
          await op.relaunchAsAdmin(false);
          break;
        case 'connect':
        case 'reconnect':
          await op.connect();
          break;
        case 'other_node':
          close();
          openLocations?.();
          return;
        case 'fix_tcp_tuning':
          if ((await op.fixTcpTuning()) === false) next = { text: t('diag.tcp_tuning.notFixed') };
          break;
        case 'time_settings':
          await op.openTimeSettings();
          break;
        default:
          break;
      }
    } catch (e) {
      next = { error: e };
    } finally {
      if (live.current) setBusy(null);
    }
    if (!live.current) return;
    setNote(next);
    // The note stays while the checks run again.
    if (RERUN_AFTER.has(a)) void run();
  };

  const problems = items ? problemCount(items) : 0;
  return (
    <section class="diag-section" data-section="checks">
      <div class="diag-head">
        <p class="dim">{t('diag.subtitle')}</p>
        <button class="ghost small" data-action="rerun" disabled={running} onClick={run}>
          {t('diag.rerun')}
        </button>
      </div>
      {running && !items && (
        <p class="diag-running" role="status">
          <span class="dg-spinner" aria-hidden="true" />
          {t('diag.running')}
        </p>
      )}
      {error !== null && (
        <div data-state="failed">
          <p class="warn">{t('diag.failed')}</p>
          <ErrorBox error={error} />
        </div>
      )}
      {items && (
        <>
          <p class={problems > 0 ? 'diag-summary bad' : 'diag-summary good'} data-summary>
            {problems > 0 ? `${shell.texts.plural('diag.summary', problems)} ${t('diag.summaryHint')}` : t('diag.allGood')}
            {running && <span class="dg-spinner" aria-label={t('diag.running')} />}
          </p>
          <ul class="checks">
            {items.map((item) => {
              const detail = detailShown(item, shell.texts);
              return (
                <li key={item.id} class="check-item" data-check={item.id} data-status={item.status}>
                  <span class="check-dot" aria-hidden="true" />
                  <div class="check-main">
                    <div class="check-name">{t('diag.' + item.id)}</div>
                    {detail && (
                      <div class="check-detail" data-selectable>
                        {detail}
                      </div>
                    )}
                  </div>
                  <span class="dg-badge" data-tone={item.status}>
                    {t('diag.status.' + item.status)}
                  </span>
                  {showsAction(item, renew !== null) && (
                    <button class="ghost small check-action" data-action={item.action!} disabled={busy !== null} onClick={() => act(item)}>
                      {t('diag.action.' + item.action)}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        </>
      )}
      <NoteView note={note} />
      <div class="diag-links">
        <button class="link" data-action="speed" onClick={openSpeed}>
          {t('speed.open')}
        </button>
        <button class="link" data-action="bundle" onClick={() => saveReport(shell).catch((e) => live.current && setNote({ error: e }))}>
          {t('diag.bundle')}
        </button>
      </div>
    </section>
  );
}

function PathView({ label, stats }: { label: string; stats: UdpStats | null }) {
  const shell = useShell();
  const { t } = shell.texts;
  const ms = (v: number | null | undefined) => (v === null || v === undefined ? '—' : t('tip.ms', { ms: v }));
  return (
    <div class="line-path" data-verdict={stats?.verdict ?? 'none'}>
      <div class="line-path-head">
        <span>{label}</span>
        {stats && (
          <span class="dg-badge" data-tone={stats.verdict}>
            {t(pathStatusKey(stats))}
          </span>
        )}
      </div>
      {stats ? (
        <dl class="line-figures">
          <dt>{t('line.loss')}</dt>
          <dd class="mono">{`${shell.texts.number(Math.round(stats.loss * 10) / 10, 1)}% (${stats.lost}/${stats.sent})`}</dd>
          <dt>{t('line.avg')}</dt>
          <dd class="mono">{ms(stats.avgMs)}</dd>
          <dt>{t('line.jitter')}</dt>
          <dd class="mono">{ms(stats.jitterMs)}</dd>
          <dt>{t('line.spikes')}</dt>
          <dd class="mono">{stats.spikes}</dd>
        </dl>
      ) : (
        <p class="dim">{t(pathStatusKey(null))}</p>
      )}
    </div>
  );
}

const VERDICT_TONE: Record<string, string> = {
  stable: 'ok',
  notConnected: 'neutral',
  directUdpBlocked: 'warning',
  locationUnstable: 'warning',
  networkUnstable: 'warning',
  vpnFailed: 'warning',
  udpBlocked: 'problem',
  allDown: 'problem',
};

function LineTest() {
  const shell = useShell();
  useLang();
  const { t } = shell.texts;
  const op = useOps();
  const run = useCell(udpRun);
  // Re-renders the seconds left once a second while a test runs.
  const [, setTick] = useState(0);
  useVisibleInterval(() => {
    if (udpRun.get().end !== null) setTick((n) => n + 1);
  }, 1000);
  const going = run.end !== null;
  const verdict = run.report ? udpVerdict(run.report) : null;
  const start = () => void startUdp(op);
  return (
    <section class="diag-section" data-section="line">
      <div class="diag-head">
        <h3>{t('line.title')}</h3>
        <button class="ghost small" data-action="line" disabled={going} onClick={start}>
          {going ? t('line.left', { s: secondsLeft(run.end!, Date.now()) }) : t(run.report ? 'line.again' : 'line.run')}
        </button>
      </div>
      {!run.report && run.error === null && <p class="dim">{t('line.hint')}</p>}
      <ErrorBox error={run.error} />
      {run.report && (
        <>
          <div class="line-paths">
            <PathView label={t('speed.direct')} stats={run.report.direct} />
            <PathView label={t('speed.vpn')} stats={run.report.vpn} />
          </div>
          {verdict && (
            <p class="verdict-line" data-tone={VERDICT_TONE[verdict]} data-verdict={verdict}>
              {t('line.verdict.' + verdict)}
            </p>
          )}
        </>
      )}
    </section>
  );
}

interface Finding {
  kind: string;
  severe: boolean;
  items: string[];
  count: number;
}

interface SystemReport {
  findings: Finding[];
  repairs: string[];
}

type Mark = { done: true } | { done: false; error: unknown };

function SystemCheck() {
  const shell = useShell();
  useLang();
  const { t } = shell.texts;
  const op = useOps();
  const [report, setReport] = useState<SystemReport | null>(null);
  const [hidden, setHidden] = useState(false);
  const [running, setRunning] = useState(false);
  const [checked, setChecked] = useState<string[]>([]);
  const [marks, setMarks] = useState<Record<string, Mark>>({});
  const [applying, setApplying] = useState(false);
  const repairs = useCell(repairRun);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const check = async () => {
    setRunning(true);
    try {
      const r = await op.systemCheck();
      if (!live.current) return;
      setReport({ findings: r?.findings ?? [], repairs: r?.repairs ?? [] });
      setHidden(false);
    } catch {
      if (live.current) setHidden(true);
    } finally {
      if (live.current) setRunning(false);
    }
  };
  useEffect(() => {
    void check();
  }, []);

  // The checked fixes in the answer's order, one at a time; a refused elevation stops the rest.
  const apply = async () => {
    if (!report) return;
    setApplying(true);
    const next: Record<string, Mark> = {};
    setMarks({});
    for (const fix of report.repairs.filter((f) => checked.includes(f))) {
      let refused = false;
      try {
        const r = await op.repairSystem(fix);
        next[fix] = { done: true };
        if (r?.reboot) repairRun.set({ reboot: true });
      } catch (e) {
        next[fix] = { done: false, error: e };
        refused = asCommandError(e)?.code === 'elevation_cancelled';
      }
      if (live.current) setMarks({ ...next });
      if (refused) break;
    }
    if (!live.current) return;
    setApplying(false);
    setChecked([]);
    void check();
  };

  if (hidden) return null;
  const values = (f: Finding) => ({ items: f.items.join(', '), count: f.count });
  return (
    <section class="diag-section" data-section="system">
      <div class="diag-head">
        <h3>{t('sys.title')}</h3>
      </div>
      <p class="dim">{t('sys.subtitle')}</p>
      {running && !report && (
        <p class="diag-running" role="status">
          <span class="dg-spinner" aria-hidden="true" />
          {t('sys.running')}
        </p>
      )}
      {report && report.findings.length === 0 && <p class="diag-summary good">{t('sys.clean')}</p>}
      {report && report.findings.length > 0 && (
        <ul class="findings">
          {report.findings.map((f, i) => (
            <li key={f.kind + i} class="finding" data-kind={f.kind}>
              <div class="finding-head">
                <span class="check-name">{t(f.kind === 'security' ? 'sys.security' : 'sys.' + f.kind, values(f))}</span>
                <span class="dg-badge" data-tone={f.severe ? 'problem' : 'warning'}>
                  {t(f.severe ? 'diag.status.problem' : 'diag.status.warning')}
                </span>
              </div>
              <p class="check-detail">{t(`sys.${f.kind}.${f.severe ? 'severe' : 'warning'}`, values(f))}</p>
              {f.kind !== 'security' && (
                <ul class="finding-items mono" data-selectable>
                  {f.items.map((it, j) => (
                    <li key={j}>{it}</li>
                  ))}
                </ul>
              )}
            </li>
          ))}
        </ul>
      )}
      {report && report.repairs.length > 0 && (
        <div class="repairs">
          <h4>{t('sys.repairs')}</h4>
          <p class="dim">{t('sys.repairs.hint')}</p>
          <ul class="repair-list">
            {report.repairs.map((fix) => {
              const m = marks[fix];
              return (
                <li key={fix} data-fix={fix} data-mark={m ? (m.done ? 'done' : 'failed') : undefined}>
                  <label class="check">
                    <input
                      type="checkbox"
                      checked={checked.includes(fix)}
                      disabled={applying}
                      onChange={(e) => {
                        const on = (e.currentTarget as HTMLInputElement).checked;
                        setChecked((c) => (on ? [...c, fix] : c.filter((x) => x !== fix)));
                      }}
                    />
                    <span>
                      <span class="repair-name">{t('sys.repair.' + fix)}</span>
                      <span class="repair-hint dim">{t(`sys.repair.${fix}.hint`)}</span>
                    </span>
                  </label>
                  {m && (
                    <span class="dg-badge" data-tone={m.done ? 'ok' : 'problem'}>
                      {t(m.done ? 'sys.repair.done' : 'sys.repair.failed')}
                    </span>
                  )}
                  {m && !m.done && <ErrorBox error={m.error} />}
                </li>
              );
            })}
          </ul>
          {repairs.reboot && <p class="warn">{t('sys.repair.reboot')}</p>}
          <div class="actions">
            <button class="primary" data-action="repair" disabled={applying || checked.length === 0} onClick={apply}>
              {t('sys.repair.apply')}
            </button>
          </div>
        </div>
      )}
    </section>
  );
}

export default function DiagnosticsScreen({ close, openLocations, go }: DiagnosticsProps) {
  const [speed, setSpeed] = useState(false);
  return (
    <div class="diag" data-screen="diagnostics">
      <Checks close={close} openLocations={openLocations} openSpeed={() => setSpeed(true)} />
      <LineTest />
      {!isLinux() && <SystemCheck />}
      {speed && (
        <Screen
          name="speedDiagnosis"
          close={() => setSpeed(false)}
          go={
            go &&
            ((r: Route) => {
              close();
              go(r);
            })
          }
          openLocations={
            openLocations &&
            (() => {
              close();
              openLocations();
            })
          }
        />
      )}
    </div>
  );
}
