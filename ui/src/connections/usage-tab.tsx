// Traffic usage by day and by location, read once when the tab opens.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { useLang, useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { formatBytes } from '../format/figures';
import { CountryFlag } from '../locations/flag';
import { OTHER, readHours, splitFlag, usageView } from './usage-model';

const PERIODS = [7, 30] as const;

export function UsageTab() {
  const shell = useShell();
  const tx = shell.texts;
  const { t } = tx;
  const lang = useLang();
  const [hours, setHours] = useState<ReturnType<typeof readHours> | null>(null);
  const [days, setDays] = useState<number>(7);
  const [confirm, setConfirm] = useState(false);

  useEffect(() => {
    let live = true;
    shell.ops.trafficUsage().then(
      (a) => live && setHours(readHours(a)),
      // A failure reads as no usage.
      () => live && setHours({}),
    );
    return () => {
      live = false;
    };
  }, [shell]);

  const view = useMemo(() => (hours ? usageView(hours, Date.now(), days) : null), [hours, days]);
  const bytes = (v: number) => formatBytes(v, lang);

  const clear = async () => {
    setConfirm(false);
    try {
      await shell.ops.clearTrafficUsage();
      setHours({});
    } catch (e) {
      shell.showError(e);
    }
  };

  if (!view) return <p class="dim">{t('connections.loading')}</p>;
  const empty = view.vpn === 0 && view.direct === 0;
  const topLocation = view.locations[0]?.bytes ?? 0;
  return (
    <div class="usage-tab">
      <div class="usage-head">
        <div class="conn-chips" role="group" aria-label={t('usage.period')}>
          {PERIODS.map((n) => (
            <button key={n} class={days === n ? 'conn-chip on' : 'conn-chip'} aria-pressed={days === n} onClick={() => setDays(n)}>
              {tx.plural('usage.days', n)}
            </button>
          ))}
        </div>
        <button class="ghost small" disabled={empty && Object.keys(hours ?? {}).length === 0} onClick={() => setConfirm(true)}>
          {t('usage.clear')}
        </button>
      </div>
      {empty ? (
        <p class="usage-empty dim" data-usage-empty>
          {t('usage.empty')}
        </p>
      ) : (
        <>
          <div class="usage-totals">
            <div class="usage-total" data-total="vpn">
              <span class="dim">
                <i class="conn-swatch" style={{ background: 'var(--chart-vpn)' }} /> {t('graph.vpn')}
              </span>
              <b class="mono">{bytes(view.vpn)}</b>
            </div>
            <div class="usage-total" data-total="direct">
              <span class="dim">
                <i class="conn-swatch" style={{ background: 'var(--chart-direct)' }} /> {t('graph.direct')}
              </span>
              <b class="mono">{bytes(view.direct)}</b>
            </div>
          </div>
          <div class="usage-columns">
            <section class="usage-section">
              <h3>{t('usage.byDay')}</h3>
              <ul class="usage-days">
                {view.days.map((d) => (
                  <li key={d.start} class="usage-day">
                    <span class="usage-date dim">{tx.date(d.start, { day: 'numeric', month: 'short' })}</span>
                    <span class="usage-bar" title={`${t('graph.vpn')} ${bytes(d.vpn)} · ${t('graph.direct')} ${bytes(d.direct)}`}>
                      <span class="part vpn" style={{ width: `${view.largestDay ? (d.vpn / view.largestDay) * 100 : 0}%` }} />
                      <span class="part direct" style={{ width: `${view.largestDay ? (d.direct / view.largestDay) * 100 : 0}%` }} />
                    </span>
                    <span class="usage-bytes mono">{bytes(d.vpn + d.direct)}</span>
                  </li>
                ))}
              </ul>
            </section>
            <section class="usage-section">
              <h3>{t('usage.byLocation')}</h3>
              <ul class="usage-locations">
                {view.locations.map((l) => {
                  const f = l.name === OTHER ? { country: null, rest: t('usage.other') } : splitFlag(l.name);
                  return (
                    <li key={l.name} class="usage-location">
                      <span class="usage-name">
                        {f.country && <CountryFlag class="conn-flag" code={f.country} />}
                        <span class="usage-title" title={f.rest}>
                          {f.rest}
                        </span>
                      </span>
                      <span class="usage-bar thin">
                        <span class="part vpn" style={{ width: `${topLocation ? (l.bytes / topLocation) * 100 : 0}%` }} />
                      </span>
                      <span class="usage-bytes mono">{bytes(l.bytes)}</span>
                    </li>
                  );
                })}
              </ul>
            </section>
          </div>
        </>
      )}
      <p class="dim usage-hint">{t('usage.hint')}</p>
      {confirm && (
        <Dialog kind="usage-clear" title={t('usage.clear')} onClose={() => setConfirm(false)}>
          <p>{t('usage.clearConfirm')}</p>
          <div class="actions">
            <button class="ghost" onClick={() => setConfirm(false)}>
              {t('common.cancel')}
            </button>
            <button class="primary" onClick={() => void clear()}>
              {t('usage.clear')}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
