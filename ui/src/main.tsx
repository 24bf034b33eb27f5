import '@fontsource-variable/inter';
import '@fontsource-variable/jetbrains-mono';
import './styles/tokens.css';
import './styles/app.css';
import { bridge } from './bridge';
import { texts } from './i18n';
import { boot, installContextMenuRule } from './app/boot';
import type { Shell } from './shell/shell';
import { locationTitleOf } from './locations/title';

const root = document.documentElement;
let shell: Shell | null = null;
let windowVisible = true;

// Subscribed as soon as the script loads, before the store exists.
bridge().listen('window-visible', (v) => {
  windowVisible = v !== false;
  shell?.setWindowVisible(windowVisible);
});
document.addEventListener('visibilitychange', () => shell?.onDocumentVisibility());
installContextMenuRule(document);

void boot({
  bridge: bridge(),
  texts,
  root,
  mount: document.getElementById('root')!,
  viewLanguage: navigator.language || '',
  documentHidden: () => document.hidden,
  locationTitle: (id, s) => locationTitleOf(id, s, (k) => texts.t(k)),
  onCreated: (s) => {
    shell = s;
    s.setWindowVisible(windowVisible);
  },
});
