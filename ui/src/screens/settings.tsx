// The settings screen: a row of tabs (a drop-down on narrow screens), the advanced switch, and the
// tab's body.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLang, useStore } from '../app/context';
import { AboutTab } from '../settings/about';
import { ConnectionTab } from '../settings/connection';
import { Switch, useSave, useT } from '../settings/controls';
import { DnsTab, PingTab } from '../settings/dns-ping';
import { GeneralTab } from '../settings/general';
import { SubscriptionTab } from '../settings/subscription';
import { TAB_DROPDOWN_BELOW, shownTab, visibleTabs, type Tab } from '../settings/rules';
import '../styles/settings.css';

function useWidth(el: { current: HTMLElement | null }): number {
  const [w, setW] = useState(0);
  useEffect(() => {
    if (!el.current) return;
    const node = el.current;
    setW(node.clientWidth);
    if (typeof ResizeObserver !== 'function') return;
    const ro = new ResizeObserver(() => setW(node.clientWidth));
    ro.observe(node);
    return () => ro.disconnect();
  }, []);
  return w;
}

const BODIES: Record<Tab, () => preact.JSX.Element> = {
  general: GeneralTab,
  subscription: SubscriptionTab,
  connection: ConnectionTab,
  dns: DnsTab,
  ping: PingTab,
  about: AboutTab,
};

export default function SettingsScreen(_props: { go?: (route: string) => void }) {
  const advanced = useStore((s) => !!s.settings?.advanced);
  const t = useT();
  useLang();
  const save = useSave();
  const root = useRef<HTMLDivElement>(null);
  const width = useWidth(root);
  const [wanted, setWanted] = useState<Tab>('general');
  const tab = shownTab(wanted, !!advanced);
  // A tab that disappeared stays gone when advanced comes back.
  useEffect(() => {
    if (tab !== wanted) setWanted(tab);
  }, [tab, wanted]);
  if (advanced === null) return null;
  const tabs = visibleTabs(advanced);
  const Body = BODIES[tab];
  const narrow = width > 0 && width < TAB_DROPDOWN_BELOW;
  return (
    <div class="settings" ref={root} data-settings data-narrow={narrow ? '' : undefined}>
      <div class="set-top">
        {narrow ? (
          <select class="set-select tab-select" aria-label={t('settings.category')} data-tab-select value={tab} onChange={(e) => setWanted((e.currentTarget as HTMLSelectElement).value as Tab)}>
            {tabs.map((id) => (
              <option key={id} value={id}>
                {t('settings.tab.' + id)}
              </option>
            ))}
          </select>
        ) : (
          <div class="set-tabs" role="tablist" aria-label={t('settings.category')}>
            {tabs.map((id) => (
              <button type="button" role="tab" key={id} aria-selected={tab === id} class={tab === id ? 'set-tab-button on' : 'set-tab-button'} data-tab={id} onClick={() => setWanted(id)}>
                {t('settings.tab.' + id)}
              </button>
            ))}
          </div>
        )}
        <label class="advanced-switch">
          <span>{t('settings.advanced')}</span>
          <Switch name="advanced" label={t('settings.advanced')} checked={advanced} onChange={(on) => save((c) => ({ ...c, advanced: on }))} />
        </label>
      </div>
      <div role="tabpanel" data-tab-panel={tab}>
        <Body />
      </div>
    </div>
  );
}
