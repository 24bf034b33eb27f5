import { describe, expect, it } from 'vitest';
import { EXPLANATIONS, copyText, explanation, groupsOf, logTime, matches, reportName, severity } from './rules';
import { texts as ru } from '../i18n/ru';
import { texts as en } from '../i18n/en';

describe('log severity and explanation', () => {
  const cases: { name: string; source: string; text: string; severity: 'error' | 'warning' | null; explain: string | null }[] = [
    {
      name: 'structured engine error',
      source: 'mihomo',
      text: 'time="2025-01-02T03:04:05Z" level=error msg="dial tcp: i/o timeout"',
      severity: 'error',
      explain: 'logx.timeout',
    },
    { name: 'structured warning', source: 'mihomo', text: 'time=x level=warn msg="slow"', severity: 'warning', explain: null },
    { name: 'level without time', source: 'xray', text: 'level=warning msg="x"', severity: 'warning', explain: null },
    { name: 'level fatal', source: 'sing-box', text: 'level=fatal msg="bad"', severity: 'error', explain: null },
    // Xray: date, time, then the bracketed level.
    {
      name: 'xray bracketed warning with a reset',
      source: 'xray',
      text: '2025/01/02 03:04:05.123456 [Warning] transport/internet/tcp: connection reset by peer',
      severity: 'warning',
      explain: 'logx.reset',
    },
    // sing-box: zone, date, time, then the word glued to its bracket.
    {
      name: 'sing-box three stamps then ERROR',
      source: 'sing-box',
      text: '+0300 2025-01-02 03:04:05 ERROR[0012] outbound/vless: x509: certificate signed by unknown authority',
      severity: 'error',
      explain: 'logx.certUnknown',
    },
    // Four stamps are not a level line; the word "failed" still asks for an explanation.
    {
      name: 'four stamps are too many',
      source: 'xray',
      text: '1 2 3 4 error: failed to parse json config',
      severity: null,
      explain: 'logx.badConfig',
    },
    { name: 'info line without a failure word', source: 'xray', text: '2025/01/02 03:04:05 [Info] dial tcp: i/o timeout', severity: null, explain: null },
    { name: 'err= field asks for an explanation', source: 'xray', text: 'proxy: err=connection refused', severity: null, explain: 'logx.refused' },
    // "failing" is not one of the words.
    { name: 'failing is not a failure word', source: 'xray', text: 'failing over: connection refused', severity: null, explain: null },
    { name: 'error word without a known pattern', source: 'xray', text: 'some error happened', severity: null, explain: null },
    // Order: the loopback core pattern comes before the plain refusal.
    {
      name: 'core down before refused',
      source: 'xray',
      text: 'level=error msg="dial 127.0.0.1:10808: connection refused"',
      severity: 'error',
      explain: 'logx.coreDown',
    },
    {
      name: 'direct blocked before timeout',
      source: 'xray',
      text: '2025/01/02 03:04:05 [Warning] proxy/freedom: dial tcp 203.0.113.5:443: i/o timeout',
      severity: 'warning',
      explain: 'logx.directBlocked',
    },
    { name: 'tls handshake before timeout', source: 'xray', text: 'level=error msg="tls handshake timeout"', severity: 'error', explain: 'logx.tlsHandshake' },
    { name: 'status 403', source: 'sing-box', text: 'ERROR unexpected status: 403', severity: 'error', explain: 'logx.status403' },
    { name: 'bare eof word', source: 'xray', text: 'level=error msg="EOF"', severity: 'error', explain: 'logx.eof' },
    { name: 'eof inside a word is not eof', source: 'xray', text: 'level=error msg="geofence"', severity: 'error', explain: null },
    { name: 'app connect failure', source: 'app', text: 'Ошибка подключения: таймаут', severity: 'error', explain: null },
    { name: 'app failure without explanation', source: 'app', text: 'Не удалось запустить ядро', severity: 'error', explain: null },
    // The app's own lines never get an engine explanation, even with engine words in them.
    { name: 'app line with engine words', source: 'app', text: 'Не удалось подключиться: dial tcp: i/o timeout', severity: 'error', explain: null },
    { name: 'app plain line', source: 'app', text: 'Подключено', severity: null, explain: null },
    { name: 'app words must start the line', source: 'app', text: 'Ядро: Не удалось что-то', severity: null, explain: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(severity(c.source, c.text)).toBe(c.severity);
      expect(explanation(c.source, c.text)).toBe(c.explain);
    });
  }

  it('has 31 explanations, each with both texts', () => {
    expect(EXPLANATIONS).toHaveLength(31);
    for (const [key] of EXPLANATIONS) {
      expect(ru['logx.' + key], key).toBeTruthy();
      expect(en['logx.' + key], key).toBeTruthy();
    }
    expect(ru['logx.timeout']).toBe('Ответ не пришёл вовремя: сервер недоступен, адрес блокируется или сеть пропала.');
  });
});

describe('log lines', () => {
  it('shows 24-hour time and copies as "<time> [<source>] <text>"', () => {
    const at = new Date(2025, 0, 2, 15, 4, 5).getTime();
    expect(logTime(at)).toBe('15:04:05');
    expect(
      copyText([
        { ts: at, source: 'xray', text: 'a' },
        { ts: at + 1000, source: 'app', text: 'b c' },
      ]),
    ).toBe('15:04:05 [xray] a\n15:04:06 [app] b c');
  });

  it('filters by source and by text in any case', () => {
    const l = { ts: 0, source: 'xray', text: 'Dial TCP failed' };
    expect(matches(l, { source: 'all', search: '' })).toBe(true);
    expect(matches(l, { source: 'app', search: '' })).toBe(false);
    expect(matches(l, { source: 'xray', search: ' tcp f' })).toBe(true);
    expect(matches(l, { source: 'all', search: 'udp' })).toBe(false);
  });

  it('groups lines by fifty sequence numbers', () => {
    const lines = [1, 2, 49, 50, 51, 120].map((seq) => ({ seq }));
    expect(groupsOf(lines).map((g) => g.map((l) => l.seq))).toEqual([[1, 2, 49], [50, 51], [120]]);
  });

  it('names the report after the local date and time', () => {
    expect(reportName(new Date(2025, 0, 2, 3, 4, 5))).toBe('q58-vpn-report-20250102-030405.zip');
    expect(reportName(new Date(2025, 11, 31, 23, 59, 58))).toBe('q58-vpn-report-20251231-235958.zip');
  });
});
