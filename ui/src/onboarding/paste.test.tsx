// @vitest-environment happy-dom
// The paste buttons of the WireGuard dialog and the QR scanner: what the clipboard gives lands in
// the dialog, and a clipboard that gives nothing (empty, refused, absent) is said beside the
// button instead of leaving it silent.
import { afterEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { fakeBridge } from '../testing/fake-bridge';
import { frames, startedShell } from '../testing/shell';
import { LocalConfigDialog } from './local-dialog';
import { ScannerDialog } from './scanner';

let mount: HTMLElement;

afterEach(() => {
  render(null, mount);
  Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
});

const refused = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));

interface Case {
  name: string;
  clipboard: Partial<Clipboard> | undefined;
  // The text the dialog shows afterwards; null: the dialog says there was nothing.
  pasted: string | null;
}

async function open(dialog: preact.VNode, clipboard: Partial<Clipboard> | undefined) {
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  const shell = await startedShell(fakeBridge());
  render(<ShellContext.Provider value={shell}>{dialog}</ShellContext.Provider>, mount);
  await frames();
}

describe('the WireGuard dialog', () => {
  const cases: Case[] = [
    { name: 'text', clipboard: { readText: async () => '[Interface]\nPrivateKey = x' }, pasted: '[Interface]\nPrivateKey = x' },
    { name: 'an empty clipboard', clipboard: { readText: async () => '' }, pasted: null },
    { name: 'a refused read', clipboard: { readText: refused }, pasted: null },
    { name: 'a view without the clipboard', clipboard: undefined, pasted: null },
  ];
  it.each(cases)('pastes $name', async (c) => {
    await open(<LocalConfigDialog onClose={() => undefined} />, c.clipboard);
    const area = document.querySelector<HTMLTextAreaElement>('.onb-local-text')!;
    area.value = 'typed';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    await frames();
    document.querySelectorAll<HTMLButtonElement>('.local-tools button')[0].click();
    await frames();
    const note = document.querySelector('[data-message="local.dialog.pasteNothing"]');
    expect(area.value).toBe(c.pasted ?? 'typed');
    expect(note !== null).toBe(c.pasted === null);
    // Typing again takes the note away.
    if (note) {
      area.dispatchEvent(new Event('input', { bubbles: true }));
      await frames();
      expect(document.querySelector('[data-message="local.dialog.pasteNothing"]')).toBeNull();
    }
  });
});

describe('the QR scanner', () => {
  const cases: Case[] = [
    { name: 'an empty clipboard', clipboard: { read: async () => [] }, pasted: null },
    { name: 'a refused read', clipboard: { read: refused, readText: refused }, pasted: null },
    { name: 'a view without read()', clipboard: { readText: async () => '' }, pasted: null },
    { name: 'a view without the clipboard', clipboard: undefined, pasted: null },
  ];
  it.each(cases)('says so for $name', async (c) => {
    await open(<ScannerDialog onClose={() => undefined} />, c.clipboard);
    document.querySelector<HTMLButtonElement>('[data-source="paste"]')!.click();
    await frames();
    expect(document.querySelector('[data-message]')?.getAttribute('data-message')).toBe('scan.pasteNothing');
  });
});
