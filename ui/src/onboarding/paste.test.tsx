// @vitest-environment happy-dom
// The paste buttons of the WireGuard dialog and the QR scanner: the text the program reads from
// the clipboard lands in the dialog, and a clipboard that gives nothing (no text, a failed read)
// is said beside the button instead of leaving it silent. The scanner asks the view for a picture
// first; the view is never asked for text.
import { afterEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { fakeBridge, type FakeBridge } from '../testing/fake-bridge';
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
  // What clipboard_text answers; a function: how it fails.
  program: string | null | (() => never);
  // The text the dialog shows afterwards; null: the dialog says there was nothing.
  pasted: string | null;
}

const failing = () => {
  throw { code: 'internal', message: 'x' };
};

const cases: Case[] = [
  { name: 'text', program: '[Interface]\nPrivateKey = x', pasted: '[Interface]\nPrivateKey = x' },
  { name: 'no text', program: null, pasted: null },
  { name: 'an empty text', program: '', pasted: null },
  { name: 'a failed read', program: failing, pasted: null },
];

// The view's clipboard by default holds text the page must not take: the program's read decides.
const viewWithText: Partial<Clipboard> = { read: async () => [], readText: async () => 'from the view' };

// `clipboard`: the view's clipboard API (null: the view has none).
async function open(
  dialog: preact.VNode,
  program: Case['program'],
  clipboard: Partial<Clipboard> | null = viewWithText,
): Promise<FakeBridge> {
  Object.defineProperty(navigator, 'clipboard', { value: clipboard ?? undefined, configurable: true });
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  const bridge = fakeBridge();
  bridge.answer('clipboard_text', typeof program === 'function' ? program : () => program);
  const shell = await startedShell(bridge);
  render(<ShellContext.Provider value={shell}>{dialog}</ShellContext.Provider>, mount);
  await frames();
  return bridge;
}

describe('the WireGuard dialog', () => {
  it.each(cases)('pastes $name', async (c) => {
    const bridge = await open(<LocalConfigDialog onClose={() => undefined} />, c.program);
    const area = document.querySelector<HTMLTextAreaElement>('.onb-local-text')!;
    area.value = 'typed';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    await frames();
    document.querySelectorAll<HTMLButtonElement>('.local-tools button')[0].click();
    await frames();
    expect(bridge.count('clipboard_text')).toBe(1);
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
  it.each(cases.filter((c) => c.pasted === null))('says so for $name', async (c) => {
    await open(<ScannerDialog onClose={() => undefined} />, c.program);
    document.querySelector<HTMLButtonElement>('[data-source="paste"]')!.click();
    await frames();
    expect(document.querySelector('[data-message]')?.getAttribute('data-message')).toBe('scan.pasteNothing');
  });

  // A view that cannot give pictures (no read(), a refusal, no clipboard at all) still pastes text.
  const views: { name: string; clipboard: Partial<Clipboard> | null }[] = [
    { name: 'no picture', clipboard: { read: async () => [] } },
    { name: 'a view without read()', clipboard: { readText: refused } },
    { name: 'a refused read', clipboard: { read: refused } },
    { name: 'a view without the clipboard', clipboard: null },
  ];
  it.each(views)('takes the text the program reads with $name', async (v) => {
    let closed = false;
    const bridge = await open(<ScannerDialog onClose={() => (closed = true)} />, 'https://sub.example/s', v.clipboard);
    document.querySelector<HTMLButtonElement>('[data-source="paste"]')!.click();
    await frames();
    expect(bridge.count('clipboard_text')).toBe(1);
    // A subscription link is offered through the import dialog, and the scanner closes.
    expect(closed).toBe(true);
  });

  it('takes a picture before the text', async () => {
    const picture = new Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], { type: 'image/png' });
    const item = { types: ['text/plain', 'image/png'], getType: async () => picture } as unknown as ClipboardItem;
    const bridge = await open(<ScannerDialog onClose={() => undefined} />, 'https://sub.example/s', {
      read: async () => [item],
    });
    document.querySelector<HTMLButtonElement>('[data-source="paste"]')!.click();
    await frames();
    expect(bridge.count('clipboard_text')).toBe(0);
  });
});
