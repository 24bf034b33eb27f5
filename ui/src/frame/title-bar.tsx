// The custom title bar: it drags the window, carries the brand, the navigation, the diagnostics
// button and the window controls.
import { brand } from '../brand';
import logo from '../assets/logo.png';
import { useLang, useShell } from '../app/context';
import { Icon } from './icons';

export type Route = 'home' | 'routing' | 'connections' | 'settings' | 'logs';
export const ROUTES: Route[] = ['home', 'routing', 'connections', 'settings', 'logs'];

export interface TitleBarProps {
  route: Route;
  go: (r: Route) => void;
  collapsed: boolean;
  compact: boolean;
  openDiagnostics: () => void;
}

// A press on the bar itself (not on a control inside it) moves the window.
function dragFrom(e: MouseEvent, win: { startDragging(): Promise<void> }) {
  if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag-region')) return;
  e.preventDefault();
  win.startDragging().catch(() => undefined);
}

export function TitleBar(p: TitleBarProps) {
  const shell = useShell();
  useLang();
  const { t } = shell.texts;
  const win = shell.bridge;
  return (
    <header class="title-bar" data-drag-region onMouseDown={(e) => dragFrom(e, win)}>
      <div class="brand" data-drag-region>
        <img src={logo} alt="" width={24} height={24} draggable={false} />
        {!p.compact && (
          <span class="wordmark" data-drag-region>
            {brand.wordmark[0]} <span class="dim">{brand.wordmark[1]}</span>
          </span>
        )}
      </div>
      <nav class="nav" data-inert-scope data-collapsed={p.collapsed ? '' : undefined}>
        {ROUTES.map((r) => {
          const current = r === p.route;
          const labelled = !p.collapsed || current;
          return (
            <button
              key={r}
              class={current ? 'nav-item current' : 'nav-item'}
              aria-current={current ? 'page' : undefined}
              // A tooltip where the label is not shown or may be cut short (compact).
              title={labelled && !p.compact ? undefined : t('nav.' + r)}
              aria-label={labelled ? undefined : t('nav.' + r)}
              onClick={() => p.go(r)}
            >
              <Icon name={r} />
              {labelled && <span>{t('nav.' + r)}</span>}
            </button>
          );
        })}
      </nav>
      <div class="grow" data-drag-region />
      <div class="diag-slot" data-inert-scope>
        <button class="icon-button" title={t('nav.diagnostics')} aria-label={t('nav.diagnostics')} onClick={p.openDiagnostics}>
          <Icon name="diagnostics" />
        </button>
      </div>
      <div class="window-controls">
        <button class="win-button" title={t('win.minimize')} aria-label={t('win.minimize')} onClick={() => win.minimize().catch(() => undefined)}>
          <Icon name="minimize" size={16} />
        </button>
        <button class="win-button" title={t('win.maximize')} aria-label={t('win.maximize')} onClick={() => win.toggleMaximize().catch(() => undefined)}>
          <Icon name="maximize" size={14} />
        </button>
        <button class="win-button close" title={t('win.close')} aria-label={t('win.close')} onClick={() => win.close().catch(() => undefined)}>
          <Icon name="close" size={16} />
        </button>
      </div>
    </header>
  );
}
