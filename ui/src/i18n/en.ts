// The English dictionary: a chunk of its own, loaded on first need.
import { texts as a } from './dict/en-a';
import { texts as b } from './dict/en-b';

export const texts: Record<string, string> = { ...a, ...b };
