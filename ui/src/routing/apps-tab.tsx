// The applications tab: split tunnelling mode and the program list.
import { useShell } from '../app/context';
import type { SplitMode } from './draft';

const SPLITS: SplitMode[] = ['off', 'bypass', 'only'];
const PLACEHOLDER = 'Telegram.exe\nsteam.exe';

export function AppsTab(p: {
  split: SplitMode;
  apps: string;
  tun: boolean;
  onEdit: (change: { split?: SplitMode; apps?: string }) => void;
  openPicker: () => void;
}) {
  const shell = useShell();
  const t = shell.texts.t;
  return (
    <div class="rt-tab" data-tab="apps">
      <section class="rt-section">
        <div class="rt-section-head">
          <h2>{t('routing.splitTitle')}</h2>
        </div>
        <p class="rt-hint">{t('routing.split.hint')}</p>
        {!p.tun && <p class="rt-note warn" data-needs-tun>{t('routing.split.needsTun')}</p>}
        <div class="rt-splits" role="radiogroup" aria-label={t('routing.splitTitle')}>
          {SPLITS.map((s) => (
            <button
              type="button"
              key={s}
              class="rt-split"
              role="radio"
              data-split={s}
              aria-checked={p.split === s}
              onClick={() => p.onEdit({ split: s })}
            >
              <span class="rt-radio" aria-hidden="true" />
              {t('routing.split.' + s)}
            </button>
          ))}
        </div>
        {p.split !== 'off' && (
          <div class="rt-apps">
            <div class="rt-section-head">
              <span class="rt-list-name">{t('routing.split.apps')}</span>
              <button type="button" class="ghost rt-small" data-action="pick" onClick={p.openPicker}>
                {t('routing.split.pick')}
              </button>
            </div>
            <textarea
              class="rt-text mono"
              data-list="apps"
              spellcheck={false}
              autocomplete="off"
              rows={7}
              placeholder={PLACEHOLDER}
              value={p.apps}
              aria-label={t('routing.split.apps')}
              onInput={(e) => p.onEdit({ apps: (e.currentTarget as HTMLTextAreaElement).value })}
            />
          </div>
        )}
      </section>
    </div>
  );
}
