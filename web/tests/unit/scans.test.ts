import { describe, expect, it } from 'vitest';
import { activityText, outcomeOf } from '../../src/lib/scans.svelte';

describe('what a finished scan or match did', () => {
  it.each([
    ['a first scan', 'scan', { libraryId: 1, added: 3, unchanged: 0 }, 'Scan finished: 3 new'],
    ['a rescan with changes', 'scan', { added: 1, updated: 2, missing: 1, restored: 1, failed: 1 }, 'Scan finished: 1 new, 2 changed, 1 missing, 1 back, 1 unreadable'],
    ['a rescan that found nothing', 'scan', { unchanged: 40 }, 'Scan finished: nothing new'],
    ['a match with leftovers', 'match', { matched: 2, unmatched: 1 }, 'Matching finished: 2 matched, 1 not matched'],
    ['a match of nothing', 'match', {}, 'Matching finished'],
  ] as const)('%s', (_name, kind, event, shown) => {
    const outcome = outcomeOf(kind, { ...event });
    expect(activityText({ kind, done: 0, total: 0, running: false, outcome })).toBe(shown);
  });

  it('a running or failed scan says so instead', () => {
    expect(activityText({ kind: 'scan', done: 2, total: 5, running: true })).toBe('Scanning: 2 of 5');
    expect(activityText({ kind: 'scan', done: 0, total: 0, running: false, failed: 'library root is not accessible' })).toBe(
      'Scan failed: library root is not accessible',
    );
  });
});
