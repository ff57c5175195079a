import { describe, expect, it } from 'vitest';
import { hlsFailureText, obey, stoppedText, type ProgressReply } from '../../src/lib/progress';

const reply = (directive?: ProgressReply['directive']): ProgressReply => ({ completed: false, durationMs: 0, positionMs: 0, updatedAt: '', directive });

describe('obey', () => {
  it.each([
    ['no reply', null, { kind: 'none' }],
    ['no directive', reply(), { kind: 'none' }],
    ['a stop with words', reply({ action: 'stop', message: 'Bed time!' }), { kind: 'stop', message: 'Bed time!' }],
    ['a stop without words', reply({ action: 'stop', message: '  ' }), { kind: 'stop', message: stoppedText }],
    ['another quality', reply({ action: 'quality', quality: '720' }), { kind: 'restream' }],
    ['an action this player does not know', reply({ action: 'rewind' }), { kind: 'none' }],
  ] as const)('%s', (_, r, want) => {
    expect(obey(r)).toEqual(want);
  });
});

describe('hlsFailureText', () => {
  it('is a whole sentence for every kind, never the library\'s own name for it', () => {
    for (const t of ['networkError', 'mediaError', 'keySystemError', 'otherError']) {
      const text = hlsFailureText(t);
      expect(text).toMatch(/^[A-Z].*\.$/);
      expect(text).not.toContain(t);
    }
  });
});
