// The routing screen: routing mode and presets, the user's own lists, split tunnelling, the site check
// and the routing import.
import '../styles/routing.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLang, usePick, useShell } from '../app/context';
import { ErrorBox } from '../dialogs/error-box';
import type { Route } from '../frame/title-bar';
import { RoutingImportDialog } from '../onboarding/routing-import';
import { AppsTab } from '../routing/apps-tab';
import { appendNames } from '../routing/apps';
import {
  applied,
  draftKey,
  fresh,
  linesOf,
  memoryFor,
  rulesDirty,
  storedOf,
  unsavedKey,
  type Draft,
  type Stored,
  type Tab,
} from '../routing/draft';
import { ModeTab } from '../routing/mode-tab';
import { ProgramPicker } from '../routing/picker';
import { RulesTab } from '../routing/rules-tab';
import { SiteCheckDialog } from '../routing/site-check';
import type { Settings } from '../generated/contract';

export const STATUS_MS = 2500;

const TABS: { id: Tab; key: string }[] = [
  { id: 'mode', key: 'routing.modeTab' },
  { id: 'rules', key: 'routing.custom' },
  { id: 'apps', key: 'routing.split' },
];

const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

function ApplyBar(p: { draft: Draft; stored: Stored; onSaved: (ownKeys: string[]) => void }) {
  const shell = useShell();
  const t = shell.texts.t;
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [invalid, setInvalid] = useState<string[]>([]);
  const [error, setError] = useState<unknown>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const unsaved = unsavedKey(p.draft, p.stored);
  // Only entries still in the lists are named.
  const inLists = new Set([...linesOf(p.draft.direct), ...linesOf(p.draft.proxy)]);
  const stillInvalid = invalid.filter((e) => inLists.has(e));
  const apply = async () => {
    const before = draftKey(p.stored);
    let after = '';
    setSaving(true);
    setError(null);
    setStatus(null);
    try {
      const answer = await shell.saveSettings((cur: Settings) => {
        const next = applied(cur, p.draft);
        after = draftKey(storedOf(next));
        p.onSaved([before, after]);
        return next;
      });
      const bad = Array.isArray(answer?.invalidRules) ? (answer.invalidRules as unknown[]).filter((x): x is string => typeof x === 'string') : [];
      setInvalid(bad);
      setStatus(answer?.reconnected ? 'common.reconnected' : 'common.saved');
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setStatus(null), STATUS_MS);
    } catch (e) {
      // The settings read again after the failure are not an outside change: the edits stay.
      p.onSaved([before, after, draftKey(storedOf(shell.store?.get().settings))]);
      setError(e);
    } finally {
      setSaving(false);
    }
  };
  if (!unsaved && !status && stillInvalid.length === 0 && !error) return null;
  return (
    <div class="rt-bar" data-apply-bar>
      {stillInvalid.length > 0 && (
        <div class="rt-invalid" data-invalid>
          <span>{t('routing.invalid')}</span>
          <ul>
            {stillInvalid.map((e) => (
              <li key={e} class="mono">
                {e}
              </li>
            ))}
          </ul>
        </div>
      )}
      <ErrorBox error={error} />
      <div class="rt-bar-row">
        <span class={unsaved ? 'rt-unsaved' : 'rt-status'} data-status role="status">
          {unsaved ? t(unsaved) : status ? t(status) : ''}
        </span>
        {unsaved && (
          <button type="button" class="primary" data-action="apply" disabled={saving} onClick={() => void apply()}>
            {saving ? t('common.saving') : t('routing.apply')}
          </button>
        )}
      </div>
    </div>
  );
}

export default function RoutingScreen(_p: { go?: (r: Route) => void }) {
  const shell = useShell();
  useLang();
  const s = usePick('settings');
  const settings = s?.settings ?? null;
  const stored = storedOf(settings);
  const key = draftKey(stored);
  const memory = memoryFor(shell);
  const [draft, setDraft] = useState<Draft>(() => memory.take(stored) ?? fresh(stored));
  const [siteOpen, setSiteOpen] = useState(false);
  const [importOpen, setImportOpen] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const prev = useRef(stored);
  // Stored values that the screen's own Apply produces (and, should it fail, returns to).
  const own = useRef<Set<string>>(new Set());

  // A change of the stored lists that is not the screen's own save replaces the part it touched.
  useEffect(() => {
    const old = prev.current;
    prev.current = stored;
    if (draftKey(old) === key) return;
    if (own.current.has(key)) return;
    own.current.clear();
    setDraft((d) => {
      const next = { ...d };
      if (!sameList(old.customDirect, stored.customDirect) || !sameList(old.customProxy, stored.customProxy)) {
        next.direct = stored.customDirect.join('\n');
        next.proxy = stored.customProxy.join('\n');
      }
      if (old.split !== stored.split || !sameList(old.splitApps, stored.splitApps)) {
        next.apps = stored.splitApps.join('\n');
        next.split = stored.split;
      }
      return next;
    });
  }, [key]);

  useEffect(() => memory.keep(stored, draft), [draft, key]);

  const edit = (change: Partial<Draft>) => setDraft((d) => ({ ...d, ...change }));
  const t = shell.texts.t;
  const tun = (settings?.mode ?? 'tun') === 'tun';
  const dirtyRules = rulesDirty(draft, stored);
  return (
    <div class="routing" data-screen="routing">
      <div class="rt-head">
        <p class="rt-subtitle">{t('routing.subtitle')}</p>
        <button type="button" class="ghost rt-small" data-action="site" onClick={() => setSiteOpen(true)}>
          {t('site.open')}
        </button>
      </div>
      <div class="rt-tabs" role="tablist">
        {TABS.map((tab) => (
          <button
            type="button"
            key={tab.id}
            role="tab"
            class="rt-tabbtn"
            data-tab-button={tab.id}
            aria-selected={draft.tab === tab.id}
            onClick={() => edit({ tab: tab.id })}
          >
            {t(tab.key)}
          </button>
        ))}
      </div>
      {draft.tab === 'mode' && settings && <ModeTab settings={settings} rulesDraft={dirtyRules} />}
      {draft.tab === 'rules' && (
        <RulesTab direct={draft.direct} proxy={draft.proxy} dirty={dirtyRules} onEdit={edit} openImport={() => setImportOpen(true)} />
      )}
      {draft.tab === 'apps' && (
        <AppsTab split={draft.split} apps={draft.apps} tun={tun} onEdit={edit} openPicker={() => setPickerOpen(true)} />
      )}
      {draft.tab !== 'mode' && (
        <ApplyBar
          draft={draft}
          stored={stored}
          onSaved={(keys) => {
            own.current = new Set(keys);
          }}
        />
      )}
      {siteOpen && <SiteCheckDialog onClose={() => setSiteOpen(false)} />}
      {importOpen && <RoutingImportDialog onClose={() => setImportOpen(false)} />}
      {pickerOpen && (
        <ProgramPicker
          current={draft.apps}
          onAdd={(names) => setDraft((d) => ({ ...d, apps: appendNames(d.apps, names) }))}
          onClose={() => setPickerOpen(false)}
        />
      )}
    </div>
  );
}
