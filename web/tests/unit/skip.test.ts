import { describe, expect, it } from 'vitest';
import { currentSegment, modeOf, segmentEnd, skipLabel, skippedText } from '../../src/lib/skip';

const intro = { id: 1, kind: 'intro', startMs: 6_000, endMs: 26_000 };
const credits = { id: 2, kind: 'credits', startMs: 220_000 }; // to the end

describe('currentSegment', () => {
  it.each([
    [5_999, null],
    [6_000, 1],
    [25_999, 1],
    [26_000, null],
    [219_999, null],
    [220_000, 2],
    [239_999, 2],
    [240_000, null],
  ])('at %d ms: %s', (pos, want) => {
    expect(currentSegment([intro, credits], pos, 240_000)?.id ?? null).toBe(want);
  });
});

describe('labels, ends and modes', () => {
  it('names each kind', () => {
    expect(['intro', 'recap', 'credits', 'preview', 'commercial'].map(skipLabel)).toEqual([
      'Skip intro',
      'Skip recap',
      'Skip credits',
      'Skip preview',
      'Skip ad',
    ]);
    expect(skippedText('intro')).toBe('Skipped intro');
  });
  it('ends at the end or the file end', () => {
    expect(segmentEnd(intro, 240_000)).toBe(26_000);
    expect(segmentEnd(credits, 240_000)).toBe(240_000);
  });
  it('reads modes with the defaults', () => {
    expect(modeOf({ intro: 'auto' }, 'intro')).toBe('auto');
    expect(modeOf({}, 'credits')).toBe('ask');
    expect(modeOf({}, 'preview')).toBe('none');
    expect(modeOf({ recap: 'bogus' }, 'recap')).toBe('ask');
  });
});
