// @vitest-environment happy-dom
import { afterEach, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { createTexts } from '../i18n/texts';
import { createShell } from '../shell/shell';
import { fakeBridge, snapshot } from '../testing/fake-bridge';
import { RoutingImportDialog } from './routing-import';

const frames = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 20));
};

let mount: HTMLElement;

afterEach(() => {
  render(null, mount);
});

function type(text: string) {
  const area = document.querySelector<HTMLTextAreaElement>('.happ-input')!;
  area.value = text;
  area.dispatchEvent(new Event('input', { bubbles: true }));
}

it('a preview that arrives after the link was edited is not offered for the edited text', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  mount = document.getElementById('root')!;
  const bridge = fakeBridge();
  bridge.answer('get_snapshot', () => snapshot());
  bridge.answer('get_logs', () => []);
  bridge.answer('take_pending_import', () => null);
  const shell = createShell({ bridge, texts: createTexts({ ru: {}, loadEn: async () => ({}), linux: false }) });
  await shell.start();
  render(
    <ShellContext.Provider value={shell}>
      <RoutingImportDialog onClose={() => undefined} />
    </ShellContext.Provider>,
    mount,
  );
  await frames();
  type('happ://routing/onadd/first');
  await frames();
  const held = bridge.hold('happ_routing_preview');
  document.querySelector<HTMLButtonElement>('[data-dialog="routingImport"] .actions .primary')!.click();
  const h = await held;
  type('happ://routing/onadd/second');
  await frames();
  h.resolve({ name: 'First', route: { mode: 'global' }, dnsRemote: '1.1.1.1', dnsDirect: '8.8.8.8' });
  await frames();
  expect(document.querySelector('[data-preview]')).toBeNull();
  // The edited link can be checked once the old answer is in.
  expect(document.querySelector<HTMLButtonElement>('[data-dialog="routingImport"] .actions .primary')!.disabled).toBe(false);
});
