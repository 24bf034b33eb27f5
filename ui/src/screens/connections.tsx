// The connections screen: the destinations list, the live traffic graph, statistics and usage.
// Only the open tab is mounted, so closing a tab stops its polling and drops what it held.
import { useEffect, useState } from 'preact/hooks';
import { useLang, useShell } from '../app/context';
import { ListTab } from '../connections/list-tab';
import { GraphTab } from '../connections/graph-tab';
import { StatsTab } from '../connections/stats-tab';
import { UsageTab } from '../connections/usage-tab';
import '../styles/connections.css';

const TABS = ['list', 'graph', 'stats', 'usage'] as const;
type Tab = (typeof TABS)[number];

const NARROW = 640;

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.innerWidth < NARROW);
  useEffect(() => {
    const on = () => setNarrow(window.innerWidth < NARROW);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return narrow;
}

export default function ConnectionsScreen(_props: { go?: (route: string) => void }) {
  const shell = useShell();
  const { t } = shell.texts;
  useLang();
  const [tab, setTab] = useState<Tab>('list');
  const narrow = useNarrow();
  return (
    <div class="connections" data-tab={tab}>
      <p class="connections-subtitle dim">{t('connections.subtitle')}</p>
      <div class="tabs" role="tablist">
        {TABS.map((id) => (
          <button key={id} role="tab" class={tab === id ? 'tab on' : 'tab'} aria-selected={tab === id} data-conn-tab={id} onClick={() => setTab(id)}>
            {t('connections.tab.' + id)}
          </button>
        ))}
      </div>
      <div class="tab-body" role="tabpanel">
        {tab === 'list' && <ListTab />}
        {tab === 'graph' && <GraphTab narrow={narrow} />}
        {tab === 'stats' && <StatsTab narrow={narrow} />}
        {tab === 'usage' && <UsageTab />}
      </div>
    </div>
  );
}
