// @vitest-environment happy-dom
import { afterEach, expect, it } from 'vitest';
import { render } from 'preact';
import { ShellContext } from '../app/context';
import { fakeBridge } from '../testing/fake-bridge';
import { frames, startedShell } from '../testing/shell';
import { RoutingImportDialog } from './routing-import';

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
  const shell = await startedShell(bridge);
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
