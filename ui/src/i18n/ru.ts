// The Russian dictionary: compiled into the main script, the fallback of every lookup.
import { texts as a } from './dict/ru-a';
import { texts as b } from './dict/ru-b';

export const texts: Record<string, string> = { ...a, ...b };
