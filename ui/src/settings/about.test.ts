import { describe, expect, it } from 'vitest';
import { reportName } from './about';

describe('support report name', () => {
  it.each([
    [new Date(2025, 0, 2, 3, 4, 5), 'q58-vpn-report-20250102-030405.zip'],
    [new Date(2026, 11, 31, 23, 59, 59), 'q58-vpn-report-20261231-235959.zip'],
  ])('%s is saved as %s', (d, name) => {
    expect(reportName(d)).toBe(name);
  });
});
