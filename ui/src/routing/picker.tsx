// The program picker: running programs from list_apps, or files through the framework's dialog.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { ErrorBox } from '../dialogs/error-box';
import { ops } from '../ops';
import { appEntries, baseName, filterApps, listed, type AppEntry } from './apps';

export function ProgramPicker(p: { current: string; onAdd: (names: string[]) => void; onClose: () => void }) {
  const shell = useShell();
  const t = shell.texts.t;
  const [apps, setApps] = useState<AppEntry[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [query, setQuery] = useState('');
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [browseError, setBrowseError] = useState<unknown>(null);
  useEffect(() => {
    let live = true;
    ops.listApps().then(
      (v) => live && setApps(appEntries(v)),
      () => {
        if (!live) return;
        setFailed(true);
        setApps([]);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  const have = useMemo(() => listed(p.current), [p.current]);
  const shown = apps ? filterApps(apps, query) : [];
  const flip = (name: string) => {
    const next = new Set(checked);
    if (next.has(name)) next.delete(name);
    else next.add(name);
    setChecked(next);
  };
  const browse = async () => {
    setBrowseError(null);
    try {
      const paths = await shell.bridge.pickPrograms();
      if (!paths || paths.length === 0) return;
      p.onAdd(paths.map(baseName));
      p.onClose();
    } catch (e) {
      setBrowseError(e);
    }
  };
  return (
    <Dialog kind="programs" title={t('routing.split.running')} onClose={p.onClose} wide>
      <input
        class="rt-input"
        type="search"
        data-search
        placeholder={t('routing.split.search')}
        value={query}
        onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
      />
      <div class="rt-programs" data-programs>
        {apps === null && <p class="dim">…</p>}
        {failed && <p class="warn">{t('routing.split.listFailed')}</p>}
        {apps !== null && !failed && apps.length === 0 && <p class="dim">{t('routing.split.noApps')}</p>}
        {apps !== null && apps.length > 0 && shown.length === 0 && <p class="dim">{t('routing.split.notFound')}</p>}
        {shown.map((a) => {
          const already = have.has(a.name.toLowerCase());
          return (
            <label class="rt-program" key={a.path || a.name} data-program={a.name}>
              <input type="checkbox" checked={already || checked.has(a.name)} disabled={already} onChange={() => flip(a.name)} />
              {a.icon && /^data:image\//.test(a.icon) ? <img class="rt-program-icon" src={a.icon} alt="" /> : <span class="rt-program-icon" aria-hidden="true">{(a.title || a.name).charAt(0).toUpperCase()}</span>}
              <span class="rt-program-text">
                <span class="rt-program-title" title={a.title || a.name}>
                  {a.title || a.name}
                </span>
                <span class="rt-program-path mono" title={a.path}>
                  {a.path || a.name}
                </span>
              </span>
            </label>
          );
        })}
      </div>
      <ErrorBox error={browseError} />
      <div class="actions rt-picker-actions">
        <button type="button" class="ghost" data-action="browse" onClick={() => void browse()}>
          {t('routing.split.browse')}
        </button>
        <span class="grow" />
        <button type="button" class="ghost" onClick={p.onClose}>
          {t('common.cancel')}
        </button>
        <button
          type="button"
          class="primary"
          data-action="add"
          disabled={checked.size === 0}
          onClick={() => {
            p.onAdd([...checked]);
            p.onClose();
          }}
        >
          {t('routing.split.add')}
        </button>
      </div>
    </Dialog>
  );
}
