import { describe, expect, it } from 'vitest';
import { appEntries, appendNames, baseName, filterApps } from './apps';

describe('baseName', () => {
  const cases: [string, string][] = [
    ['C:\\Program Files\\Steam\\steam.exe', 'steam.exe'],
    ['/home/u/.wine/drive_c/app.exe', 'app.exe'],
    ['C:/mixed\\dir/Telegram.exe', 'Telegram.exe'],
    ['plain.exe', 'plain.exe'],
  ];
  for (const [path, want] of cases) it(path, () => expect(baseName(path)).toBe(want));
});

describe('appendNames', () => {
  const cases: { name: string; text: string; add: string[]; want: string }[] = [
    { name: 'into an empty list', text: '', add: ['a.exe', 'b.exe'], want: 'a.exe\nb.exe' },
    { name: 'without duplicates, any case', text: 'Telegram.exe\n', add: ['telegram.EXE', 'steam.exe', 'Steam.exe'], want: 'Telegram.exe\nsteam.exe' },
    { name: 'nothing new keeps the text as it is', text: 'a.exe\n\n', add: ['A.exe'], want: 'a.exe\n\n' },
    { name: 'blank names ignored', text: 'a.exe', add: [' ', ''], want: 'a.exe' },
  ];
  for (const c of cases) it(c.name, () => expect(appendNames(c.text, c.add)).toBe(c.want));
});

describe('filterApps', () => {
  const apps = appEntries([
    { name: 'Telegram.exe', title: 'Telegram Desktop', path: 'C:\\Users\\u\\AppData\\Telegram.exe', icon: null },
    { name: 'steam.exe', title: 'Steam', path: 'D:\\Games\\Steam\\steam.exe', icon: '' },
    { name: 7 },
  ]);
  const cases: [string, string[]][] = [
    ['', ['Telegram.exe', 'steam.exe']],
    ['DESKTOP', ['Telegram.exe']],
    ['games', ['steam.exe']],
    ['.exe', ['Telegram.exe', 'steam.exe']],
    ['zzz', []],
  ];
  for (const [q, want] of cases) it(JSON.stringify(q), () => expect(filterApps(apps, q).map((a) => a.name)).toEqual(want));
});
