import { describe, expect, it } from 'vitest';
import { formatClock, formatRuntime } from '../../src/lib/time';

describe('formatClock', () => {
  it.each([
    [0, '0:00'],
    [8_400, '0:08'],
    [59_999, '0:59'],
    [60_000, '1:00'],
    [725_000, '12:05'],
    [3_723_000, '1:02:03'],
    [-5_000, '0:00'],
  ])('%d ms is %s', (ms, want) => {
    expect(formatClock(ms)).toBe(want);
  });
});

describe('formatRuntime', () => {
  it.each([
    [0, ''],
    [45, '45 min'],
    [60, '1 h'],
    [117, '1 h 57 min'],
  ])('%d minutes is "%s"', (min, want) => {
    expect(formatRuntime(min)).toBe(want);
  });
});
