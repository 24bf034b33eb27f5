// The rules tab: the user's direct and proxy lists with the overlap check run on every edit.
import { useMemo } from 'preact/hooks';
import { useShell } from '../app/context';
import { overlapReports, shownReports } from './overlap';

// Examples, not words: the same in every language.
const PLACEHOLDER = { direct: 'example.com\n192.168.0.0/16', proxy: 'example.com\ngeosite:youtube' };

export function RulesTab(p: {
  direct: string;
  proxy: string;
  onEdit: (change: { direct?: string; proxy?: string }) => void;
  dirty: boolean;
  openImport: () => void;
}) {
  const shell = useShell();
  const t = shell.texts.t;
  const { shown, more } = useMemo(() => shownReports(overlapReports(p.direct, p.proxy)), [p.direct, p.proxy]);
  const listName = (l: 'direct' | 'proxy') => t('routing.' + l);
  return (
    <div class="rt-tab" data-tab="rules">
      <section class="rt-section">
        <div class="rt-section-head">
          <h2>{t('routing.addressRules')}</h2>
          <button type="button" class="ghost rt-small" data-action="happ" disabled={p.dirty} onClick={p.openImport}>
            {t('happ.open')}
          </button>
        </div>
        <p class="rt-hint">{t('routing.custom.hint')}</p>
        <div class="rt-lists">
          {(['direct', 'proxy'] as const).map((l) => (
            <label class="rt-list" key={l}>
              <span class="rt-list-name">{listName(l)}</span>
              <textarea
                class="rt-text mono"
                data-list={l}
                spellcheck={false}
                autocomplete="off"
                rows={9}
                placeholder={PLACEHOLDER[l]}
                value={p[l]}
                onInput={(e) => p.onEdit({ [l]: (e.currentTarget as HTMLTextAreaElement).value })}
              />
            </label>
          ))}
        </div>
        {shown.length > 0 && (
          <ul class="rt-overlaps" data-overlaps>
            {shown.map((r) => (
              <li key={`${r.list}:${r.line}`}>
                {t('routing.overlap.' + r.kind, {
                  entry: r.entry,
                  list: listName(r.list),
                  line: r.line,
                  by: r.by,
                  byList: listName(r.byList),
                })}
              </li>
            ))}
            {more > 0 && <li class="rt-more">{t('routing.overlap.more', { count: more })}</li>}
          </ul>
        )}
      </section>
    </div>
  );
}
