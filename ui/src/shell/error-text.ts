// What the interface shows for a failed command: its own text keyed by the code, advice keyed by the
// hint, and the raw message as an expandable detail where it adds something.
import type { ErrorCode } from '../generated/contract';
import type { Texts } from '../i18n/texts';

export interface CommandError {
  code: string;
  message: string;
  hint?: string;
}

export interface ErrorView {
  text: string;
  hint: string | null;
  // Shown behind an expander; null when there is nothing worth showing.
  detail: string | null;
}

// Their message adds nothing to the text.
const NO_DETAIL = new Set<string>([
  'port_busy',
  'needs_admin',
  'no_nodes',
  'no_subscription',
  'invalid_url',
  'elevation_cancelled',
] satisfies ErrorCode[]);

export function asCommandError(e: unknown): CommandError | null {
  if (!e || typeof e !== 'object') return null;
  const r = e as Record<string, unknown>;
  if (typeof r.code !== 'string' || typeof r.message !== 'string') return null;
  return { code: r.code, message: r.message, hint: typeof r.hint === 'string' ? r.hint : undefined };
}

export function errorText(tx: Texts, e: unknown): ErrorView {
  const err = asCommandError(e);
  if (!err) return { text: tx.t('error.unknown'), hint: null, detail: null };
  const key = tx.variant('error.' + err.code);
  let text: string;
  if (tx.has(key)) text = tx.t(key, { message: err.message });
  else if (err.code.startsWith('http_')) text = tx.t('error.network');
  else text = tx.t('error.unknown');
  const hintKey = err.hint ? 'hint.' + err.hint : null;
  const hint = hintKey && tx.has(hintKey) ? tx.t(hintKey) : null;
  const detail = err.message && !NO_DETAIL.has(err.code) ? err.message : null;
  return { text, hint, detail };
}

// The text with its advice, for a toast.
export function errorLine(tx: Texts, e: unknown): string {
  const v = errorText(tx, e);
  return v.hint ? `${v.text} ${v.hint}` : v.text;
}

// A refused import entry: the program's Russian reason as received; in English the key's text when
// the English dictionary has it.
export function skipReason(tx: Texts, code: string, reason: string): string {
  if (tx.lang() === 'en' && tx.hasIn('en', 'skip.' + code)) return tx.t('skip.' + code);
  return reason;
}
