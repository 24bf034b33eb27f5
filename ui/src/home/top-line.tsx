// Above the button: the update badge and the announcement button with its dialog.
import { useEffect, useRef, useState } from 'preact/hooks';
import { usePick, useShell } from '../app/context';
import { Dialog } from '../dialogs/dialog';
import { brand } from '../brand';
import { openExternal } from '../shell/links';
import { percentOf, phaseOf } from '../shell/update';
import {
  ANNOUNCE_SEEN,
  FEED_SEEN,
  announceButton,
  announceSignature,
  announcementsOf,
  feedSignature,
  providerUpdateLink,
  type Announcements,
} from './logic';
import { readKey, writeKey } from './storage';
import { Glyph } from './glyphs';

function UpdateBadge() {
  const shell = useShell();
  const { t } = shell.texts;
  const s = usePick('update', 'updateProgress', 'updateError', 'profile', 'version');
  if (!s) return null;
  if (s.update) {
    const phase = phaseOf(s.updateProgress, s.updateError);
    const text =
      phase === 'preparing'
        ? t('update.preparing')
        : phase === 'downloading' || phase === 'installing'
          ? t('update.downloading', { percent: percentOf(s.updateProgress!) })
          : phase === 'failed'
            ? t('update.failedShort')
            : t('update.install', { version: s.update.version });
    return (
      <button class="home-badge update" data-badge="update" data-phase={phase} onClick={() => shell.store?.set({ updateOpen: true })}>
        <Glyph name={phase === 'failed' ? 'warn' : 'sparkle'} size={15} />
        <span>{text}</span>
      </button>
    );
  }
  const link = providerUpdateLink(s.profile, s.version, brand);
  if (!link) return null;
  return (
    <button class="home-badge update" data-badge="provider-update" onClick={() => void openExternal(link)}>
      <Glyph name="sparkle" size={15} />
      <span>{t('home.update')}</span>
    </button>
  );
}

function AnnounceDialog({ a, close }: { a: Announcements; close: () => void }) {
  const shell = useShell();
  const { t } = shell.texts;
  return (
    <Dialog kind="announce" title={t('announce.title')} onClose={close} wide>
      <div class="announce-list" data-selectable>
        {a.notices.map((n, i) => (
          <div key={'n' + i} class="announce-item notice">
            <Glyph name="warn" size={16} />
            <p>{n}</p>
          </div>
        ))}
        {a.feed.map((f) => (
          <div key={'f' + f.id} class={'announce-item' + (f.level === 'warn' ? ' warn-item' : '')} data-level={f.level}>
            <Glyph name={f.level === 'warn' ? 'warn' : 'bell'} size={16} />
            <div>
              <p>{f.text}</p>
              {f.link && (
                <button class="home-link-button" onClick={() => void openExternal(f.link)}>
                  {t('announce.more')}
                </button>
              )}
            </div>
          </div>
        ))}
        {a.announce !== null && (
          <div class={'announce-item' + (a.level && a.level !== 'info' ? ' warn-item' : '')} data-level={a.level ?? 'info'}>
            <Glyph name="bell" size={16} />
            <p class="announce-text">{a.announce}</p>
          </div>
        )}
      </div>
      <div class="actions">
        <button class="primary" onClick={close}>
          {t('common.close')}
        </button>
      </div>
    </Dialog>
  );
}

function AnnounceButton() {
  const shell = useShell();
  const { t } = shell.texts;
  const s = usePick('profile', 'statusFeed')!;
  const a = announcementsOf(s.profile, s.statusFeed);
  const [open, setOpen] = useState(false);
  // Bumped after the seen keys change, so the dot re-reads them.
  const [, setSeenRev] = useState(0);
  const autoOpened = useRef<string | null>(null);
  const view = announceButton(a, { announce: readKey(ANNOUNCE_SEEN), feed: readKey(FEED_SEEN) });
  const signature = announceSignature(a);

  const show = (everything: boolean) => {
    writeKey(ANNOUNCE_SEEN, signature);
    if (everything) writeKey(FEED_SEEN, feedSignature(a));
    setSeenRev((n) => n + 1);
    setOpen(true);
  };

  // A critical announcement not seen yet opens by itself, once per signature.
  useEffect(() => {
    if (view.autoOpen && !open && autoOpened.current !== signature) {
      autoOpened.current = signature;
      show(false);
    }
  }, [view.autoOpen, signature]);

  if (!view.shown && !open) return null;
  return (
    <>
      {view.shown && (
        <button
          class={'home-badge announce' + (view.label === 'announce.notice' ? ' important' : '')}
          data-badge="announce"
          data-unseen={view.unseen ? '' : undefined}
          onClick={() => show(true)}
        >
          <Glyph name="bell" size={15} />
          <span>{t(view.label)}</span>
          {view.unseen && <span class="dot" aria-hidden="true" />}
        </button>
      )}
      {open && <AnnounceDialog a={a} close={() => setOpen(false)} />}
    </>
  );
}

export function TopLine() {
  return (
    <div class="home-top">
      <UpdateBadge />
      <span class="grow-x" />
      <AnnounceButton />
    </div>
  );
}
