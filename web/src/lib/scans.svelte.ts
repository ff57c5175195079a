// Scan and match progress per library, kept from the live events so every
// screen shows the same figures.
import { subscribe } from './events';

export interface Activity {
  kind: 'scan' | 'match';
  done: number;
  total: number;
  running: boolean;
  failed?: string;
  // What a finished run did, in words ("2 matched, 1 not matched").
  outcome?: string;
}

function counted(parts: [number, string][]): string {
  return parts
    .filter(([n]) => n > 0)
    .map(([n, what]) => `${n} ${what}`)
    .join(', ');
}

export const scans = $state<Record<number, Activity>>({});

function num(v: unknown): number {
  return typeof v === 'number' ? v : 0;
}

let started = false;
export function followScans(): void {
  if (started) return;
  started = true;
  const set = (id: number, a: Activity) => {
    if (id) scans[id] = a;
  };
  subscribe('scan.started', (d) => set(num(d.libraryId), { kind: 'scan', done: 0, total: num(d.total), running: true }));
  subscribe('scan.progress', (d) =>
    set(num(d.libraryId), { kind: 'scan', done: num(d.scanned), total: num(d.total), running: true }),
  );
  subscribe('scan.finished', (d) => {
    const id = num(d.libraryId);
    const prev = scans[id];
    set(id, { kind: 'scan', done: prev?.total ?? 0, total: prev?.total ?? 0, running: false, outcome: outcomeOf('scan', d) });
  });
  subscribe('scan.failed', (d) =>
    set(num(d.libraryId), { kind: 'scan', done: 0, total: 0, running: false, failed: String(d.error ?? 'the scan failed') }),
  );
  subscribe('match.started', (d) => set(num(d.libraryId), { kind: 'match', done: 0, total: num(d.total), running: true }));
  subscribe('match.progress', (d) =>
    set(num(d.libraryId), { kind: 'match', done: num(d.done), total: num(d.total), running: true }),
  );
  subscribe('match.finished', (d) => {
    const id = num(d.libraryId);
    set(id, afterMatchFinished(scans[id], d));
  });
}

// What a library shows once a match pass ends. A pass that had nothing to
// match (one after the scan's own, or beside a scan still running) leaves
// what was shown: it did nothing to tell, and would hide what the scan or
// the match before it did.
export function afterMatchFinished(prev: Activity | undefined, d: Record<string, unknown>): Activity {
  const outcome = outcomeOf('match', d);
  if (!outcome && prev && !(prev.kind === 'match' && prev.running)) return prev;
  return { kind: 'match', done: num(d.total), total: num(d.total), running: false, outcome };
}

// The counts of a finished scan or match, from its event.
export function outcomeOf(kind: 'scan' | 'match', d: Record<string, unknown>): string | undefined {
  if (kind === 'scan')
    return (
      counted([
        [num(d.added), 'new'],
        [num(d.updated), 'changed'],
        [num(d.missing), 'missing'],
        [num(d.restored), 'back'],
        [num(d.failed), 'unreadable'],
      ]) || 'nothing new'
    );
  return (
    counted([
      [num(d.matched), 'matched'],
      [num(d.unmatched), 'not matched'],
      [num(d.failed), 'failed'],
    ]) || undefined
  );
}

export function activityText(a: Activity | undefined): string {
  if (!a) return '';
  if (a.failed) return `Scan failed: ${a.failed}`;
  const what = a.kind === 'scan' ? 'Scanning' : 'Matching';
  if (!a.running) {
    const finished = a.kind === 'scan' ? 'Scan finished' : 'Matching finished';
    return a.outcome ? `${finished}: ${a.outcome}` : finished;
  }
  return a.total > 0 ? `${what}: ${a.done} of ${a.total}` : `${what}…`;
}
