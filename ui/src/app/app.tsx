// The frame around every screen: title bar, the locations sidebar's area, the page, toasts and the
// global dialogs.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { sameMembers, useLang, useShell, useStore } from './context';
import { TitleBar, type Route } from '../frame/title-bar';
import { Toast } from '../frame/toast';
import { GlobalDialogs } from '../dialogs/global';
import { HostedDialogs } from '../dialogs/hosted';
import { Dialog } from '../dialogs/dialog';
import { Screen, type ScreenName } from '../screens/lazy';
import {
  COMPACT_WINDOW,
  SIDEBAR_DEFAULT,
  navCollapsed,
  sidebarForm,
  sidebarNarrow,
  sidebarWidth,
} from '../frame/layout-rules';
import type { State } from '../shell/state';
import { Home } from '../home/home';
import { Locations } from '../locations/list';
import { Onboarding } from '../onboarding/onboarding';

function useWindowWidth(): number {
  const [w, setW] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return w;
}

// Without a subscription URL and without any location the home screen is the onboarding screen.
export function isOnboarding(s: Pick<State, 'settings' | 'profile'>): boolean {
  const nodes = (s.profile as { nodes?: unknown[] } | null)?.nodes;
  return !s.settings?.subscriptionUrl && !(Array.isArray(nodes) && nodes.length > 0);
}

const PAGE_SCREEN: Partial<Record<Route, ScreenName>> = {
  routing: 'routing',
  connections: 'connections',
  settings: 'settings',
  logs: 'logs',
};

interface PageProps {
  route: Route;
  go: (r: Route) => void;
  inlineList: boolean;
  onboarding: boolean;
  compact: boolean;
  openLocations: () => void;
}

function Page({ route, go, inlineList, onboarding, compact, openLocations }: PageProps) {
  const shell = useShell();
  useLang();
  const screen = PAGE_SCREEN[route];
  const home = route === 'home';
  return (
    <section class="page-body" data-page={route}>
      {!home && <h1 class="page-title">{shell.texts.t('nav.' + route)}</h1>}
      {screen && <Screen name={screen} go={go} />}
      {home && (onboarding ? <Onboarding /> : <Home compact={compact} go={go} openLocations={openLocations} />)}
      {home && !onboarding && inlineList && (
        <div class="sidebar-inline" data-sidebar="inline">
          <Locations form="inline" narrow />
        </div>
      )}
    </section>
  );
}

function Sidebar({ width, windowWidth, onResize, onReset }: { width: number; windowWidth: number; onResize: (w: number, done: boolean) => void; onReset: () => void }) {
  const shell = useShell();
  useLang();
  const start = useRef<{ x: number; w: number } | null>(null);
  return (
    <aside class="sidebar" data-sidebar="side" data-narrow={sidebarNarrow(width, windowWidth) ? '' : undefined} style={{ width: `${width}px` }}>
      <div
        class="sidebar-handle"
        role="separator"
        aria-orientation="vertical"
        title={shell.texts.t('sidebar.resize')}
        onPointerDown={(e) => {
          start.current = { x: e.clientX, w: width };
          (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        }}
        onPointerMove={(e) => {
          if (start.current) onResize(start.current.w + e.clientX - start.current.x, false);
        }}
        onPointerUp={(e) => {
          if (!start.current) return;
          const w = start.current.w + e.clientX - start.current.x;
          start.current = null;
          onResize(w, true);
        }}
        onDblClick={onReset}
      />
      <Locations form="side" narrow={sidebarNarrow(width, windowWidth)} />
    </aside>
  );
}

export function App() {
  const shell = useShell();
  const s = useStore((st) => ({ saved: st.settings?.sidebarWidth ?? SIDEBAR_DEFAULT, onboarding: isOnboarding(st) }), sameMembers);
  const lang = useLang();
  const windowWidth = useWindowWidth();
  const [route, setRoute] = useState<Route>('home');
  const [diagOpen, setDiagOpen] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [dragWidth, setDragWidth] = useState<number | null>(null);
  // Every screen scrolls in the one page element: a screen opens at its top, not where the one
  // before it was left.
  const page = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (page.current) page.current.scrollTop = 0;
  }, [route]);
  if (!s) return null;
  const { saved, onboarding } = s;
  const form = sidebarForm(windowWidth, onboarding);
  const width = sidebarWidth(dragWidth ?? saved, windowWidth);
  const compact = windowWidth < COMPACT_WINDOW;
  const collapsed = navCollapsed(windowWidth, lang, saved, onboarding);
  const resize = (w: number, done: boolean) => {
    const next = sidebarWidth(w, windowWidth);
    if (!done) {
      setDragWidth(next);
      return;
    }
    setDragWidth(null);
    // The end of a drag saves only a change.
    if (next !== saved) void shell.saveSettingsToast((cur) => ({ ...cur, sidebarWidth: next }));
  };
  const reset = () => {
    setDragWidth(null);
    void shell.saveSettingsToast((cur) => ({ ...cur, sidebarWidth: SIDEBAR_DEFAULT }));
  };
  return (
    <div class="app" data-compact={compact ? '' : undefined}>
      <TitleBar route={route} go={setRoute} collapsed={collapsed} compact={compact} openDiagnostics={() => setDiagOpen(true)} />
      <div class="body" data-inert-scope>
        {form === 'side' && <Sidebar width={width} windowWidth={windowWidth} onResize={resize} onReset={reset} />}
        <main class="page" ref={page}>
          <Page
            route={route}
            go={setRoute}
            inlineList={form === 'inline'}
            onboarding={onboarding}
            compact={compact}
            openLocations={() => setPickerOpen(true)}
          />
        </main>
      </div>
      <Toast />
      {diagOpen && (
        <Dialog kind="diagnostics" title={shell.texts.t('diag.title')} onClose={() => setDiagOpen(false)} wide>
          <Screen
            name="diagnostics"
            close={() => setDiagOpen(false)}
            go={setRoute}
            openLocations={() => setPickerOpen(true)}
          />
        </Dialog>
      )}
      {pickerOpen && (
        <Dialog kind="locations" title={shell.texts.t('home.changeLocation')} onClose={() => setPickerOpen(false)}>
          <Locations form="dialog" narrow onPicked={() => setPickerOpen(false)} />
        </Dialog>
      )}
      <HostedDialogs />
      <GlobalDialogs />
    </div>
  );
}
