// An error thrown while rendering replaces the interface with the crash screen and is reported to
// the program with the component frames that are known.
import { Component, type ComponentChildren } from 'preact';
import type { Shell } from '../shell/shell';

export function componentFrames(info: unknown): string[] {
  const stack = (info as { componentStack?: unknown } | null)?.componentStack;
  if (typeof stack !== 'string') return [];
  return stack
    .split('\n')
    .map((l) => l.trim().replace(/^(in|at)\s+/, '').split(/\s/)[0])
    .filter((l) => l.length > 0)
    .slice(0, 6);
}

export function crashReport(error: unknown, info: unknown): string {
  const e = error instanceof Error ? error : null;
  const name = e?.name ?? 'Error';
  const message = e ? e.message : String(error);
  const frames = componentFrames(info);
  return `${name}: ${message}` + (frames.length ? ' | ' + frames.join(' < ') : '');
}

interface Props {
  shell: Shell;
  children?: ComponentChildren;
}

export class CrashBoundary extends Component<Props, { error: unknown }> {
  state = { error: null as unknown };

  componentDidCatch(error: unknown, info: unknown) {
    this.setState({ error: error ?? new Error('unknown') });
    this.props.shell.ops.uiError(crashReport(error, info)).catch(() => undefined);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const { t } = this.props.shell.texts;
    return (
      <div class="crash" role="alert">
        <h1>{t('crash.title')}</h1>
        <p>{t('crash.text')}</p>
        <pre class="mono" data-selectable>
          {error instanceof Error ? error.message : String(error)}
        </pre>
        <button class="primary" onClick={() => location.reload()}>
          {t('crash.reload')}
        </button>
      </div>
    );
  }
}
