// The subscription card: traffic used against the limit, expiry and days left, refill date, and
// the top-up and renewal buttons. The sidebar shows the small card; settings the full-size one.
import { useShell, useLang } from '../app/context';
import { formatBytes } from '../format/figures';
import { openExternal } from '../shell/links';
import { cardModel } from './model';

export interface SubCardProps {
  // The profile's `meta`.
  meta: unknown;
  // The full-size card always offers renewal.
  full?: boolean;
  // Milliseconds; the current time when left out.
  now?: number;
}

export function SubCard(p: SubCardProps) {
  const shell = useShell();
  const lang = useLang();
  const { t, plural } = shell.texts;
  const c = cardModel(p.meta, p.now ?? Date.now(), p.full === true);
  const date = (sec: number) => shell.texts.date(sec * 1000, { day: 'numeric', month: 'long', year: 'numeric' });
  return (
    <div class={p.full ? 'sub-card full' : 'sub-card'} data-sub-card>
      <div class="sub-line">
        <span class="sub-label">{t('sub.traffic')}</span>
        <span class="sub-value mono" data-sub-traffic>
          {c.unlimited ? (
            <>
              {formatBytes(c.used, lang)} · {t('sub.unlimited')}
            </>
          ) : (
            <>
              {formatBytes(c.used, lang)} / {formatBytes(c.total, lang)}
            </>
          )}
        </span>
      </div>
      {!c.unlimited && (
        <div class="sub-bar" data-level={c.level} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(c.percent)}>
          <div style={{ width: `${c.bar}%` }} />
        </div>
      )}
      <div class="sub-line">
        <span class="sub-expiry">{c.expire !== null ? t('sub.expires', { date: date(c.expire) }) : t('sub.forever')}</span>
        {c.days !== null && (
          <span class="sub-days" data-level={c.expired ? 'err' : c.daysLevel}>
            {c.expired ? t('sub.expired') : plural('sub.daysLeft', c.days)}
          </span>
        )}
      </div>
      {c.refill !== null && <div class="sub-refill dim">{t('sub.refill', { date: date(c.refill) })}</div>}
      {(c.topupUrl || c.renewUrl) && (
        <div class="sub-actions">
          {c.topupUrl && (
            <button class="sub-button primary" data-action="topup" onClick={() => void openExternal(c.topupUrl)}>
              {t('sub.topup')}
            </button>
          )}
          {c.renewUrl && (
            <button class={c.topupUrl ? 'sub-button' : 'sub-button primary'} data-action="renew" onClick={() => void openExternal(c.renewUrl)}>
              {t('sub.renew')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
