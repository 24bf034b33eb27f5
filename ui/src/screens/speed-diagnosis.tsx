// The speed diagnosis dialog: follows the program's progress, then shows the verdict with its
// actions, the notes, the measurements and the download bars. One run at a time: opening the
// dialog during a run joins it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLang, useOps, usePick, useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { ErrorBox } from '../dialogs/error-box';
import type { Route } from '../frame/title-bar';
import { displayedLocation } from '../locations/current';
import { displayName } from '../locations/title';
import { Screen } from './lazy';
import {
  SPEED_STEPS,
  barPercent,
  bestInternet,
  dnsPart,
  mbit,
  probeParts,
  stepState,
  suggestion,
  verdictHintKey,
  verdictTone,
  type HostStats,
  type PingStats,
  type Shown,
} from '../diagnostics/texts';
import { speedRun, startSpeed, type SpeedReport } from '../diagnostics/runs';
import { useCell } from '../diagnostics/use-cell';
import '../styles/diagnostics.css';

export interface SpeedDiagnosisProps {
  close: () => void;
  go?: (r: Route) => void;
  openLocations?: () => void;
}

type Note = { text: string } | { error: unknown } | null;

interface Node {
  id: string;
  name?: string;
}

interface Measurements {
  connected?: boolean;
  gateway?: string | null;
  local?: PingStats | null;
  internet?: HostStats[];
  nodeName?: string | null;
  server?: PingStats | null;
  tunnel?: PingStats | null;
  dnsDirect?: { server?: string; ms?: number | null } | null;
  dnsSystem?: { ms?: number | null } | null;
  downloadDirect?: { bps?: number | null; host?: string | null } | null;
  downloadVpn?: { bps?: number | null; host?: string | null } | null;
  tcpWindow?: string | null;
}

function Row({ label, extra, parts, row }: { label: string; extra?: string | null; parts: Shown[]; row: string }) {
  const shell = useShell();
  const text = parts.map((p) => ('literal' in p ? p.literal : shell.texts.t(p.key, p.values))).join(' · ');
  return (
    <li data-row={row}>
      <span class="speed-row-label">
        {label}
        {extra && <span class="dim mono"> {extra}</span>}
      </span>
      <span class="mono speed-row-value">{text}</span>
    </li>
  );
}

function Bar({ label, bps, other, row }: { label: string; bps: number | null | undefined; other: number | null | undefined; row: string }) {
  const shell = useShell();
  const { t } = shell.texts;
  const ok = typeof bps === 'number' && bps > 0;
  return (
    <div class="speed-bar" data-bar={row}>
      <div class="speed-bar-head">
        <span>{label}</span>
        <span class="mono">{ok ? t('speed.mbit', { value: mbit(bps!) }) : t('speed.failed')}</span>
      </div>
      <div class="bar">
        <div data-failed={ok ? undefined : ''} style={{ width: `${ok ? barPercent(bps, other) : 2}%` }} />
      </div>
    </div>
  );
}

function Result({ report, act, busy, nodes, suggested }: { report: SpeedReport; act: (a: string) => void; busy: boolean; nodes: Node[]; suggested: string | null }) {
  const shell = useShell();
  const { t } = shell.texts;
  const m = (report.measurements ?? {}) as Measurements;
  const v = report.verdict ?? { primary: 'inconclusive' };
  const best = bestInternet(m.internet);
  const dd = m.downloadDirect?.bps ?? null;
  const dv = m.downloadVpn?.bps ?? null;
  const host = m.downloadDirect?.host || m.downloadVpn?.host || null;
  const suggestedName = suggested ? displayName(nodes.find((n) => n.id === suggested)?.name ?? '', t) : null;
  const label = (a: string) => (a === 'other_location' && suggestedName ? t('speed.switchTo', { name: suggestedName }) : t('speed.action.' + a));
  return (
    <div class="speed-result">
      <div class="verdict-box" data-tone={verdictTone(v.primary)} data-verdict={v.primary}>
        <p class="verdict-title">{t('speed.verdict.' + v.primary)}</p>
        <p class="verdict-hint">{t(verdictHintKey(v.primary, m.tcpWindow))}</p>
        {(v.actions ?? []).length > 0 && (
          <div class="verdict-actions">
            {(v.actions ?? []).map((a, i) => (
              <button key={a} class={i === 0 ? 'primary small' : 'ghost small'} data-action={a} disabled={busy} onClick={() => act(a)}>
                {label(a)}
              </button>
            ))}
          </div>
        )}
      </div>
      {(v.notes ?? []).length > 0 && (
        <ul class="speed-notes">
          {(v.notes ?? []).map((n) => (
            <li key={n} data-note={n}>
              {t('speed.note.' + n)}
            </li>
          ))}
        </ul>
      )}
      <ul class="speed-rows">
        <Row row="local" label={t('speed.row.local')} extra={m.gateway} parts={probeParts(m.local)} />
        <Row row="internet" label={t('speed.row.internet')} extra={best?.host} parts={probeParts(best?.stats)} />
        <Row row="server" label={t('speed.row.server')} extra={m.nodeName ? displayName(m.nodeName, t) : null} parts={probeParts(m.server)} />
        {m.connected && <Row row="tunnel" label={t('speed.row.tunnel')} parts={probeParts(m.tunnel)} />}
        <Row row="dnsDirect" label={t('speed.row.dnsDirect')} extra={m.dnsDirect?.server} parts={[dnsPart(m.dnsDirect?.ms)]} />
        <Row row="dnsSystem" label={t('speed.row.dnsSystem')} parts={[dnsPart(m.dnsSystem?.ms)]} />
      </ul>
      <div class="speed-bars">
        <Bar row="direct" label={t('speed.direct')} bps={dd} other={dv} />
        {m.connected && <Bar row="vpn" label={t('speed.vpn')} bps={dv} other={dd} />}
        {host && (
          <p class="dim speed-source">{t('speed.source', { host, seconds: Math.round((report.durationMs ?? 0) / 1000) })}</p>
        )}
      </div>
    </div>
  );
}

function Body({ close, go, openLocations, pickDns }: SpeedDiagnosisProps & { pickDns: (role: 'direct' | 'remote') => void }) {
  const shell = useShell();
  useLang();
  const s = usePick('connection', 'settings', 'profile', 'pings');
  const { t } = shell.texts;
  const op = useOps();
  const run = useCell(speedRun);
  const [note, setNote] = useState<Note>(null);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  const start = () => {
    setNote(null);
    void startSpeed(op, (ev, fn) => shell.bridge.listen(ev, fn));
  };
  useEffect(() => {
    start();
    return () => {
      live.current = false;
    };
  }, []);

  const connected = s?.connection?.status === 'connected';
  const nodes = (((s?.profile as { nodes?: Node[] } | null)?.nodes ?? []) as Node[]).filter((n) => n && typeof n.id === 'string');
  const current = s ? displayedLocation(s).id : null;
  const suggested = suggestion(s?.pings ?? {}, nodes, current);

  const act = async (a: string) => {
    setBusy(true);
    setNote(null);
    try {
      switch (a) {
        case 'other_location':
          close();
          if (suggested) {
            await op.selectNode(suggested);
            shell.toast(t('speed.picked', { name: displayName(nodes.find((n) => n.id === suggested)?.name ?? '', t) }));
            go?.('home');
          } else openLocations?.();
          return;
        case 'change_direct_dns':
          pickDns('direct');
          return;
        case 'change_remote_dns':
          pickDns('remote');
          return;
        case 'fix_tcp_tuning':
          if (await op.fixTcpTuning()) start();
          else if (live.current) setNote({ text: t('diag.tcp_tuning.notFixed') });
          return;
        case 'connect':
          close();
          await shell.connect();
          return;
        default:
          await op.connect();
          start();
          return;
      }
    } catch (e) {
      if (live.current) setNote({ error: e });
      else shell.showError(e);
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const showSteps = run.running || (run.error !== null && run.error !== undefined);
  return (
    <div class="speed" data-screen="speed-diagnosis" data-running={run.running ? '' : undefined}>
      <p class="dim">{t('speed.subtitle')}</p>
      {showSteps && (
        <ol class="speed-steps">
          {SPEED_STEPS.map((step) => {
            const state = stepState(step, run.steps, connected);
            return (
              <li key={step} data-step={step} data-state={state}>
                <span class="step-mark" aria-hidden="true" />
                <span>{t('speed.step.' + step)}</span>
                {state === 'skipped' && <span class="dim"> — {t('speed.step.skipped')}</span>}
              </li>
            );
          })}
        </ol>
      )}
      {run.running && (
        <p class="diag-running" role="status">
          <span class="dg-spinner" aria-hidden="true" />
          {t('speed.running')}
        </p>
      )}
      <ErrorBox error={run.error} />
      {!run.running && run.report && <Result report={run.report} act={act} busy={busy} nodes={nodes} suggested={suggested} />}
      {note && ('error' in note ? <ErrorBox error={note.error} /> : <p class="diag-note">{note.text}</p>)}
      <div class="actions">
        <button class="ghost" data-action="rerun" disabled={run.running} onClick={start}>
          {t('speed.rerun')}
        </button>
        <button class="ghost" onClick={close}>
          {t('common.close')}
        </button>
      </div>
    </div>
  );
}

export default function SpeedDiagnosisScreen(p: SpeedDiagnosisProps) {
  const shell = useShell();
  useLang();
  // The DNS picker opens in place of this dialog.
  const [picker, setPicker] = useState<'direct' | 'remote' | null>(null);
  if (picker)
    return (
      <Dialog kind="dnsPicker" title={shell.texts.t('dns.pickTitle.' + picker)} onClose={p.close} wide>
        <Screen name="dnsPicker" role={picker} close={p.close} />
      </Dialog>
    );
  return (
    <Dialog kind="speed" title={shell.texts.t('speed.title')} onClose={p.close} wide>
      <Body {...p} pickDns={setPicker} />
    </Dialog>
  );
}
