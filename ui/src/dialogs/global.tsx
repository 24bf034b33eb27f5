// The dialogs any screen may raise: the conflict check, the import offer, the update and what's new.
// At most one of them shows at a time, in that order of precedence.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLang, usePick, useShell } from '../app/context';
import { Dialog } from './dialog';
import { ErrorBox } from './error-box';
import { openDialogs, watchDialogs } from './stack';
import { createSpeedMeter, noteLines, percentOf, phaseOf, takeAutoOpen } from '../shell/update';
import type { Conflicts } from '../shell/state';

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function hostOf(text: string): string {
  try {
    return new URL(text).host || text;
  } catch {
    return text;
  }
}

function ConflictDialog({ c }: { c: Conflicts }) {
  const shell = useShell();
  const { t } = shell.texts;
  useLang();
  const [failed, setFailed] = useState<string[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const kill = async () => {
    setBusy(true);
    setError(null);
    try {
      setFailed(await shell.conflictCheck.kill());
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog kind="conflicts" title={t('conflicts.title')} onClose={() => shell.conflictCheck.cancel()}>
      <p>{t('conflicts.text')}</p>
      <ul class="rows">
        {c.processes.map((p) => (
          <li key={p.pid}>
            <span>{p.name}</span>
            <span class="mono dim">PID {p.pid}</span>
          </li>
        ))}
        {c.proxy !== null && <li>{t('conflicts.proxy', { proxy: c.proxy })}</li>}
      </ul>
      {failed.length > 0 && <p class="warn">{t('conflicts.failed', { list: failed.join(', ') })}</p>}
      <ErrorBox error={error} />
      <div class="actions">
        <button class="ghost" onClick={() => shell.conflictCheck.skip()}>
          {t('conflicts.skip')}
        </button>
        <button class="primary" disabled={busy} onClick={kill}>
          {t('conflicts.kill')}
        </button>
      </div>
    </Dialog>
  );
}

function ImportDialog({ url, hasSubscription }: { url: string; hasSubscription: boolean }) {
  const shell = useShell();
  const { t } = shell.texts;
  useLang();
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const clear = () => shell.store?.set({ pendingImport: null });
  const confirm = async () => {
    setBusy(true);
    setError(null);
    try {
      await shell.ops.setSubscription(url);
      // A link offered meanwhile stays offered.
      if (shell.store?.get().pendingImport === url) clear();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog kind="import" title={t('import.title')} onClose={clear}>
      <p>{t('import.text')}</p>
      <p class="mono host" data-selectable>
        {hostOf(url)}
      </p>
      {hasSubscription && <p class="dim">{t('import.adds')}</p>}
      <ErrorBox error={error} />
      <div class="actions">
        <button class="ghost" onClick={clear}>
          {t('import.cancel')}
        </button>
        <button class="primary" disabled={busy} data-busy={busy ? '' : undefined} aria-busy={busy} onClick={confirm}>
          {busy && <span class="btn-spinner" aria-hidden="true" />}
          {t('import.confirm')}
        </button>
      </div>
    </Dialog>
  );
}

function Notes({ notes }: { notes: string | null | undefined }) {
  const lines = noteLines(notes);
  if (lines.length === 0) return null;
  return (
    <div class="notes" data-selectable>
      {lines.map((l, i) => (l.bullet ? <p key={i} class="bullet">{l.text}</p> : <p key={i}>{l.text}</p>))}
    </div>
  );
}

function formatBytes(shell: ReturnType<typeof useShell>, n: number): string {
  const mb = n / (1024 * 1024);
  return shell.texts.number(mb, 1) + ' MB';
}

export function UpdateDialog() {
  const shell = useShell();
  const s = usePick('update', 'updateProgress', 'updateError', 'build', 'version', 'connection')!;
  const { t } = shell.texts;
  useLang();
  const meter = useRef(createSpeedMeter());
  const [speed, setSpeed] = useState<number | null>(null);
  const update = s.update;
  const progress = s.updateProgress;
  const phase = phaseOf(progress, s.updateError);
  useEffect(() => {
    if (!progress || progress.total === null) {
      meter.current.reset();
      setSpeed(null);
      return;
    }
    setSpeed(meter.current.sample(progress, Date.now()));
  }, [progress]);
  if (!update) return null;
  const close = () => shell.store?.set({ updateOpen: false });
  const install = () => {
    meter.current.reset();
    shell.store?.set({ updateProgress: { downloaded: 0, total: null }, updateError: null });
    shell.ops.installUpdate().catch((e) => shell.store?.set({ updateError: e, updateProgress: null }));
  };
  const current = s.build ? `${s.version} (${s.build})` : s.version;
  const released = update.date ? Date.parse(String(update.date)) : NaN;
  const status = s.connection?.status;
  return (
    <Dialog kind="update" title={t('update.dialog.title')} onClose={close} closable={phase !== 'installing'} wide>
      <p class="versions mono">
        {current} → {update.version}
      </p>
      {!Number.isNaN(released) && (
        <p class="dim">{t('update.dialog.released', { date: shell.texts.date(released, { dateStyle: 'long' }) })}</p>
      )}
      {update.notes && <h3>{t('update.dialog.notes')}</h3>}
      <Notes notes={update.notes} />
      {phase === 'idle' && (
        <p class="warn">{t(status === 'connected' || status === 'connecting' ? 'update.dialog.vpnActive' : 'update.dialog.vpnIdle')}</p>
      )}
      {phase === 'preparing' && <p>{t('update.preparing')}</p>}
      {phase === 'downloading' && progress && (
        <div class="progress">
          <p>{t('update.dialog.downloading', { percent: percentOf(progress) })}</p>
          <div class="bar">
            <div style={{ width: `${percentOf(progress)}%` }} />
          </div>
          <p class="dim mono">
            {t('update.dialog.size', { done: formatBytes(shell, progress.downloaded), total: formatBytes(shell, progress.total ?? 0) })}
            {speed !== null && ' · ' + t('update.dialog.speed', { value: formatBytes(shell, speed) + '/s' })}
          </p>
        </div>
      )}
      {phase === 'installing' && (
        <p>
          {t('update.dialog.installing')} {t('update.dialog.restart')}
        </p>
      )}
      {phase === 'failed' && <ErrorBox error={s.updateError} />}
      <div class="actions">
        {phase !== 'installing' && (
          <button class="ghost" onClick={close}>
            {t(phase === 'idle' || phase === 'failed' ? 'update.dialog.later' : 'update.dialog.background')}
          </button>
        )}
        {phase === 'idle' && (
          <button class="primary" onClick={install}>
            {t('update.dialog.now')}
          </button>
        )}
        {phase === 'failed' && (
          <button class="primary" onClick={install}>
            {t('update.dialog.retry')}
          </button>
        )}
      </div>
    </Dialog>
  );
}

function WhatsNewDialog({ version, notes }: { version: string; notes: string }) {
  const shell = useShell();
  const { t } = shell.texts;
  useLang();
  const dismissed = useRef(false);
  const close = () => {
    if (!dismissed.current) {
      dismissed.current = true;
      shell.ops.dismissWhatsNew().catch(() => undefined);
    }
    shell.store?.set({ whatsNew: null });
  };
  return (
    <Dialog kind="whatsNew" title={t('whatsNew.title', { version })} onClose={close} wide>
      <Notes notes={notes} />
      <div class="actions">
        <button class="primary" onClick={close}>
          {t('whatsNew.ok')}
        </button>
      </div>
    </Dialog>
  );
}

const GLOBAL = new Set(['conflicts', 'import', 'update', 'whatsNew']);

// Dialogs of screens (diagnostics, settings confirmations) that are open right now.
function otherDialogs(): number {
  return openDialogs().filter((d) => !GLOBAL.has(d.kind)).length;
}

export function GlobalDialogs() {
  const shell = useShell();
  const s = usePick('conflicts', 'pendingImport', 'whatsNew', 'update', 'updateOpen', 'settings', 'subscriptions');
  const [others, setOthers] = useState(otherDialogs());
  useEffect(() => watchDialogs(() => setOthers(otherDialogs())), []);
  const conflicts = s?.conflicts ?? null;
  const pending = s?.pendingImport ?? null;
  const whatsNew = s?.whatsNew ?? null;
  const updateOpen = !!s?.updateOpen;
  // Also kept here: a view that refuses its storage would otherwise reopen it on every close.
  const prompted = useRef<string | null>(null);
  // The update dialog opens by itself once per version, when nothing else is showing.
  useEffect(() => {
    if (!s || !s.update || updateOpen || s.update.version === prompted.current) return;
    const busy = others > 0 || conflicts !== null || pending !== null || whatsNew !== null;
    if (takeAutoOpen(s.update, busy, storage())) {
      prompted.current = s.update.version;
      shell.store?.set({ updateOpen: true });
    }
  }, [s?.update, updateOpen, others, conflicts, pending, whatsNew]);
  if (!s) return null;
  if (conflicts) return <ConflictDialog c={conflicts} />;
  if (pending) return <ImportDialog url={pending} hasSubscription={!!s.settings?.subscriptionUrl || (s.subscriptions?.length ?? 0) > 0} />;
  if (updateOpen && s.update) return <UpdateDialog />;
  if (whatsNew && others === 0) return <WhatsNewDialog version={whatsNew.version} notes={whatsNew.notes} />;
  return null;
}
