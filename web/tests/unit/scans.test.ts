import { describe, expect, it } from 'vitest';
import { activityText, afterMatchFinished, outcomeOf, type Activity } from '../../src/lib/scans.svelte';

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

describe('what a library shows once a match pass ends', () => {
  const scanned: Activity = { kind: 'scan', done: 3, total: 3, running: false, outcome: '3 new' };
  const scanning: Activity = { kind: 'scan', done: 1, total: 3, running: true };
  const matching: Activity = { kind: 'match', done: 1, total: 2, running: true };
  it.each([
    ['a pass with nothing to match after the scan keeps the scan', scanned, {}, 'Scan finished: 3 new'],
    ['a pass with nothing to match beside a running scan keeps the scan', scanning, {}, 'Scanning: 1 of 3'],
    ['the running match that matched nothing ends', matching, { total: 2 }, 'Matching finished'],
    ['a pass that matched replaces the scan', scanned, { total: 3, matched: 3 }, 'Matching finished: 3 matched'],
    ['a pass on a library shown nothing yet', undefined, {}, 'Matching finished'],
  ] as const)('%s', (_name, prev, event, shown) => {
    expect(activityText(afterMatchFinished(prev, { ...event }))).toBe(shown);
  });
});
