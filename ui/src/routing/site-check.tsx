// The site check: how one site opens directly and through the tunnel, and which rule routes it.
import { useRef, useState } from 'preact/hooks';
import { useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { ErrorBox } from '../dialogs/error-box';
import { errorText } from '../shell/error-text';
import { displayName } from '../locations/title';
import { ops } from '../ops';
import { coveringEntry, dnsLines, factLines, noteLines, probeLines, reasonLine, type Line, type SiteReport } from './site';

function Lines({ lines, cls }: { lines: Line[]; cls?: string }) {
  const shell = useShell();
  const tx = shell.texts;
  // A note code the dictionary lacks says nothing to the user.
  const known = lines.filter((l) => tx.has(l.key));
  if (known.length === 0) return null;
  return (
    <ul class={'rt-lines ' + (cls ?? '')}>
      {known.map((l, i) => (
        <li key={i} class={l.warn ? 'warn' : undefined}>
          {tx.t(l.key, l.vars)}
        </li>
      ))}
    </ul>
  );
}

function ProbePanel({ title, which, report }: { title: string; which: 'direct' | 'vpn'; report: SiteReport }) {
  const shell = useShell();
  const [head, detail] = probeLines(report[which]);
  const outcome = report[which]?.outcome ?? 'failed';
  return (
    <div class="rt-panel" data-probe={which}>
      <div class="rt-panel-title">{title}</div>
      <div class={'rt-outcome rt-' + outcome}>{shell.texts.t(head.key)}</div>
      <div class={detail.warn ? 'rt-detail warn' : 'rt-detail dim'}>{shell.texts.t(detail.key, detail.vars)}</div>
    </div>
  );
}

function RulePanel({ report }: { report: SiteReport }) {
  const shell = useShell();
  const t = shell.texts.t;
  const rule = report.rule;
  return (
    <div class="rt-panel rt-rule" data-rule>
      <div class="rt-panel-title">{t('site.rule')}</div>
      {!rule ? (
        <p class="warn">{errorText(shell.texts, { code: report.ruleError ?? 'unknown', message: '' }).text}</p>
      ) : (
        <>
          <div class="rt-rule-head">
            <span class={'rt-badge rt-target-' + rule.target}>{t('site.target.' + (rule.target ?? 'proxy'))}</span>
            <span class="rt-reason">{t(reasonLine(rule).key, reasonLine(rule).vars)}</span>
          </div>
          <Lines
            lines={factLines(rule).map((l) =>
              l.key === 'site.rule.node' ? { ...l, vars: { name: displayName(String(l.vars?.name ?? ''), t) } } : l,
            )}
            cls="rt-facts"
          />
          <Lines lines={noteLines(rule)} cls="rt-notes" />
        </>
      )}
    </div>
  );
}

export function SiteCheckDialog({ onClose }: { onClose: () => void }) {
  const shell = useShell();
  const t = shell.texts.t;
  const [input, setInput] = useState('');
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<SiteReport | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [added, setAdded] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [addError, setAddError] = useState<unknown>(null);
  const generation = useRef(0);

  const check = async () => {
    const text = input.trim();
    if (!text) return;
    // A newer check supersedes a running one.
    const gen = ++generation.current;
    setRunning(true);
    setError(null);
    setAdded(null);
    setAddError(null);
    try {
      const r = await ops.checkSite(text);
      if (gen !== generation.current) return;
      setReport(r);
    } catch (e) {
      if (gen !== generation.current) return;
      setReport(null);
      setError(e);
    } finally {
      if (gen === generation.current) setRunning(false);
    }
  };
  const act = async (r: SiteReport, action: string) => {
    // A check started meanwhile shows another site: this answer is not about it.
    const gen = generation.current;
    setAdding(true);
    setAddError(null);
    try {
      const saved = await ops.addRouteRule(r.host, action);
      if (gen !== generation.current) return;
      const route = (saved?.route ?? {}) as Record<string, unknown>;
      const list = route[action === 'direct' ? 'customDirect' : 'customProxy'];
      setAdded(coveringEntry(r.host, Array.isArray(list) ? (list as string[]) : []));
    } catch (e) {
      if (gen !== generation.current) return;
      setAddError(e);
    } finally {
      setAdding(false);
    }
  };
  return (
    <Dialog kind="site" title={t('site.title')} onClose={onClose} wide>
      <p>{t('site.subtitle')}</p>
      <form
        class="rt-site-form"
        onSubmit={(e) => {
          e.preventDefault();
          void check();
        }}
      >
        <input
          class="rt-input"
          data-site-input
          autocomplete="off"
          spellcheck={false}
          placeholder={t('site.placeholder')}
          value={input}
          onInput={(e) => setInput((e.currentTarget as HTMLInputElement).value)}
        />
        <button type="submit" class="primary" disabled={!input.trim()}>
          {running ? t('site.checking') : t('site.check')}
        </button>
      </form>
      <ErrorBox error={error} />
      {report && (
        <div class="rt-site" data-site-result aria-busy={running}>
          <div class="rt-site-host mono" data-selectable>
            {report.host}
          </div>
          <div class="rt-probes">
            <ProbePanel title={t('site.direct')} which="direct" report={report} />
            <ProbePanel title={t('site.vpn')} which="vpn" report={report} />
          </div>
          <Lines lines={dnsLines(report)} cls="rt-dns" />
          <RulePanel report={report} />
          {report.verdict && <p class="rt-verdict" data-verdict={report.verdict}>{t('site.verdict.' + report.verdict)}</p>}
          {report.action && !added && (
            <div class="actions">
              <button type="button" class="primary" data-action="site-rule" disabled={adding} onClick={() => void act(report, report.action!)}>
                {t('site.action.' + report.action)}
              </button>
            </div>
          )}
          {added && (
            <p class="rt-added" data-added role="status">
              {t('site.added', { entry: added })}
            </p>
          )}
          <ErrorBox error={addError} />
        </div>
      )}
    </Dialog>
  );
}
