import { describe, expect, it } from 'vitest';
import { clampTiming, cueShiftMs, languagesQuery, quotaText, resultBadges, shiftCues, type CueLike } from '../../src/lib/online_subtitles';

describe('resultBadges', () => {
  const none = { hashMatch: false, hearingImpaired: false, forced: false, trusted: false, aiTranslated: false };
  it.each([
    ['none', none, []],
    ['all, in order', { hashMatch: true, hearingImpaired: true, forced: true, trusted: true, aiTranslated: true }, ['Exact match', 'Hearing impaired', 'Forced', 'Trusted', 'AI translated']],
    ['one', { ...none, trusted: true }, ['Trusted']],
  ])('%s', (_n, r, want) => expect(resultBadges(r)).toEqual(want));
});

describe('quotaText', () => {
  it.each([
    ['unknown, signed in', { signedIn: true, remaining: -1 }, ''],
    ['unknown, by address', { signedIn: false, remaining: -1 }, "Downloads count against this server's address."],
    ['one left', { signedIn: true, remaining: 1 }, '1 download left today.'],
    ['some left', { signedIn: true, remaining: 12, resetAt: '2026-01-02T03:07:00Z' }, '12 downloads left today.'],
    ['used up, with the reset in UTC', { signedIn: true, remaining: 0, resetAt: '2026-01-02T03:07:00Z' }, '0 downloads left today; they resume at 03:07 UTC.'],
    ['used up, no reset', { signedIn: true, remaining: 0 }, '0 downloads left today.'],
  ])('%s', (_n, q, want) => expect(quotaText(q)).toBe(want));
});

describe('timing', () => {
  it('reads the languages field as the route takes it', () => {
    expect(languagesQuery(' EN, pt-BR ,, fr ')).toBe('en,pt-br,fr');
    expect(languagesQuery('')).toBe('');
  });
  it.each([
    [250, 250],
    [-60_001, -60_000],
    [90_000, 60_000],
    [12.6, 13],
    [Number.NaN, 0],
  ])('clamps %d to %d', (ms, want) => expect(clampTiming(ms)).toBe(want));
  it('moves cues only when the server has not applied the timing', () => {
    expect(cueShiftMs({ timingMs: 500 })).toBe(500);
    expect(cueShiftMs({ timingMs: 500, timingApplied: true })).toBe(0);
    expect(cueShiftMs({})).toBe(0);
    expect(cueShiftMs(undefined)).toBe(0);
  });
  it('moves cues from their own times each time, never before 0', () => {
    const cues: CueLike[] = [
      { startTime: 1, endTime: 4 },
      { startTime: 5, endTime: 8 },
    ];
    const originals = new WeakMap<CueLike, [number, number]>();
    shiftCues(cues, 250, originals);
    expect(cues).toEqual([
      { startTime: 1.25, endTime: 4.25 },
      { startTime: 5.25, endTime: 8.25 },
    ]);
    shiftCues(cues, 500, originals);
    expect(cues[0]).toEqual({ startTime: 1.5, endTime: 4.5 });
    shiftCues(cues, -2000, originals);
    expect(cues).toEqual([
      { startTime: 0, endTime: 3 },
      { startTime: 3, endTime: 6 },
    ]);
    shiftCues(cues, 0, originals);
    expect(cues[1]).toEqual({ startTime: 5, endTime: 8 });
  });
});
