// The log screen: the program's lines and the engines' output with severity marks and
// explanations of known engine errors; filters, follow, copy, clear and the support report.
import { memo } from 'preact/compat';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useLang, useLogs, useOps, useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { brand } from '../brand';
import type { NumberedLog } from '../shell/state';
import { copyText, explanation, groupsOf, logTime, matches, severity } from '../logview/rules';
import { dropOlderThan } from '../logview/list';
import { writeClipboard } from '../logview/clipboard';
import { saveReport } from '../diagnostics/report';
import '../styles/logs.css';

const SOURCES = ['all', 'app', 'xray', 'sing-box', 'mihomo'] as const;
const FOLLOW_SLACK = 48;
const COPIED_MS = 1800;
const COPY_FAILED_MS = 5000;

// Source names are data: the brand's first word for the program, the engines' own names.
function sourceLabel(source: string, t: (k: string) => string): string {
  switch (source) {
    case 'all':
      return t('logs.all');
    case 'app':
      return brand.wordmark[0];
    case 'xray':
      return 'Xray';
    case 'mihomo':
      return 'Mihomo';
    default:
      return source;
  }
}

interface GroupProps {
  lines: NumberedLog[];
  lang: string;
  t: (k: string) => string;
}

function Line({ l, t }: { l: NumberedLog; t: (k: string) => string }) {
  const sev = severity(l.source, l.text);
  const why = explanation(l.source, l.text);
  return (
    <div class="log-line" data-severity={sev ?? undefined} data-seq={l.seq}>
      <span class="log-time mono">{logTime(l.ts)}</span>
      <span class="log-source">{sourceLabel(l.source, t)}</span>
      <div class="log-body">
        <span class="log-text mono" data-selectable>
          {l.text}
        </span>
        {why && (
          <p class="log-explain" data-explain={why}>
            <b>{t('logs.explain')}:</b> {t(why)}
          </p>
        )}
      </div>
    </div>
  );
}

const sameLines = (a: NumberedLog[], b: NumberedLog[]) => a.length === b.length && a.every((l, i) => l === b[i]);

// A group re-renders only when one of its lines (or the language) changes.
const Group = memo(
  ({ lines, t }: GroupProps) => (
    <div class="log-group">
      {lines.map((l) => (
        <Line key={l.seq} l={l} t={t} />
      ))}
    </div>
  ),
  (a, b) => a.lang === b.lang && sameLines(a.lines, b.lines),
);

export default function LogsScreen(_props: Record<string, unknown>) {
  const shell = useShell();
  const lang = useLang();
  const { t } = shell.texts;
  const op = useOps();
  const lines = useLogs();
  const [source, setSource] = useState<string>('all');
  const [search, setSearch] = useState('');
  const [follow, setFollow] = useState(true);
  const [atEnd, setAtEnd] = useState(true);
  const [status, setStatus] = useState<'copied' | 'copyFailed' | null>(null);
  const [confirm, setConfirm] = useState(false);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const nearEnd = useRef(true);

  const filtered = source !== 'all' || search.trim() !== '';
  const shown = useMemo(() => lines.filter((l) => matches(l, { source, search })), [lines, source, search]);
  const groups = useMemo(() => groupsOf(shown), [shown]);

  const toEnd = () => {
    const el = list.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    nearEnd.current = true;
    setAtEnd(true);
  };
  // New lines scroll to the end while following and near the end.
  useLayoutEffect(() => {
    if (follow && nearEnd.current) toEnd();
  }, [shown, follow]);

  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    const near = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK;
    nearEnd.current = near;
    setAtEnd(near);
  };

  const flash = (s: 'copied' | 'copyFailed') => {
    if (statusTimer.current) clearTimeout(statusTimer.current);
    setStatus(s);
    statusTimer.current = setTimeout(() => setStatus(null), s === 'copied' ? COPIED_MS : COPY_FAILED_MS);
  };
  const copy = async () => flash((await writeClipboard(copyText(shown))) ? 'copied' : 'copyFailed');

  const clear = async () => {
    setConfirm(false);
    const at = Date.now();
    try {
      await op.clearLogs();
    } catch (e) {
      shell.showError(e);
      return;
    }
    dropOlderThan(shell.logs, at);
  };

  const reset = () => {
    setSource('all');
    setSearch('');
  };

  return (
    <div class="logs" data-screen="logs">
      <div class="logs-bar">
        <div class="log-chips" role="group" aria-label={t('logs.source')}>
          {SOURCES.map((s) => (
            <button key={s} class={s === source ? 'log-chip on' : 'log-chip'} aria-pressed={s === source} data-source={s} onClick={() => setSource(s)}>
              {sourceLabel(s, t)}
            </button>
          ))}
        </div>
        <input
          class="logs-search"
          type="search"
          value={search}
          placeholder={t('logs.search')}
          aria-label={t('logs.search')}
          onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
        />
      </div>
      <div class="logs-bar">
        <label class="check">
          <input type="checkbox" checked={follow} onChange={(e) => setFollow((e.currentTarget as HTMLInputElement).checked)} />
          {t('logs.follow')}
        </label>
        <span class="grow" />
        <button class="ghost small" data-action="copy" disabled={shown.length === 0} onClick={copy}>
          {t(filtered ? 'logs.copyResults' : 'logs.copyAll')}
        </button>
        <button class="ghost small" data-action="clear" disabled={lines.length === 0} onClick={() => setConfirm(true)}>
          {t('logs.clear')}
        </button>
        <button
          class="ghost small"
          data-action="report"
          title={t('logs.reportHint')}
          onClick={() => saveReport(shell).catch((e) => shell.showError(e))}
        >
          {t('logs.report')}
        </button>
      </div>
      <div class="log-list" ref={list} onScroll={onScroll} role="log" aria-label={t('logs.entries')}>
        {lines.length === 0 ? (
          <div class="log-empty">
            <p>{t('logs.empty')}</p>
            <p class="dim">{t('logs.emptyHint')}</p>
          </div>
        ) : shown.length === 0 ? (
          <div class="log-empty">
            <p>{t('logs.noMatch')}</p>
            <button class="ghost small" onClick={reset}>
              {t('logs.reset')}
            </button>
          </div>
        ) : (
          <>
            <div class="log-head" aria-hidden="true">
              <span>{t('logs.time')}</span>
              <span>{t('logs.source')}</span>
              <span>{t('logs.message')}</span>
            </div>
            {groups.map((g) => (
              <Group key={Math.floor(g[0].seq / 50)} lines={g} lang={lang} t={t} />
            ))}
          </>
        )}
      </div>
      <div class="logs-foot">
        <span class="dim" data-count>
          {filtered ? t('logs.filteredCount', { count: shown.length, total: lines.length }) : t('logs.count', { count: lines.length })}
        </span>
        {status && (
          <span class={status === 'copied' ? 'log-ok-text' : 'warn'} role="status">
            {t(status === 'copied' ? 'common.copied' : 'logs.copyFailed')}
          </span>
        )}
        <span class="grow" />
        {!atEnd && (
          <button class="ghost small" data-action="latest" onClick={toEnd}>
            {t('logs.latest')}
          </button>
        )}
      </div>
      {confirm && (
        <Dialog kind="logs-clear" title={t('logs.clearConfirm.title')} onClose={() => setConfirm(false)}>
          <p>{t('logs.clearConfirm.text')}</p>
          <div class="actions">
            <button class="ghost" onClick={() => setConfirm(false)}>
              {t('common.cancel')}
            </button>
            <button class="primary" data-action="confirm-clear" onClick={clear}>
              {t('logs.clear')}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
