import { describe, expect, it } from 'vitest';
import { formatClock, formatRuntime, formatTimeOfDay, resumePoint } from '../../src/lib/time';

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

describe('resumePoint', () => {
  it.each([
    ['no watch state', null, 0],
    ['a finished title', { positionMs: 40_000, completed: true }, 0],
    ['two seconds watched', { positionMs: 2000, completed: false }, 0],
    ['exactly the lead', { positionMs: 5000, completed: false }, 0],
    ['just past the lead', { positionMs: 5001, completed: false }, 5001],
    ['forty seconds watched', { positionMs: 40_000, completed: false }, 40_000],
  ] as const)('%s', (_, watch, want) => {
    expect(resumePoint(watch)).toBe(want);
  });
});

describe('formatTimeOfDay', () => {
  it.each([
    ['en-US', 'a 12-hour locale', /^1:05\sPM$/],
    ['en-GB', 'a 24-hour locale', /^13:05$/],
  ])('%s, %s', (locale, _, want) => {
    expect(formatTimeOfDay(new Date(2027, 0, 2, 13, 5), locale)).toMatch(want);
  });
  it('is empty for no time', () => {
    expect(formatTimeOfDay('not a time')).toBe('');
  });
});
