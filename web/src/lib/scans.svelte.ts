// Scan and match progress per library, kept from the live events so every
// screen shows the same figures.
import { subscribe } from './events';

export interface Activity {
  kind: 'scan' | 'match';
  done: number;
  total: number;
  running: boolean;
  failed?: string;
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
    set(id, { kind: 'scan', done: prev?.total ?? 0, total: prev?.total ?? 0, running: false });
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
    set(id, { kind: 'match', done: num(d.total), total: num(d.total), running: false });
  });
}

export function activityText(a: Activity | undefined): string {
  if (!a) return '';
  if (a.failed) return `Scan failed: ${a.failed}`;
  const what = a.kind === 'scan' ? 'Scanning' : 'Matching';
  if (!a.running) return a.kind === 'scan' ? 'Scan finished' : 'Matching finished';
  return a.total > 0 ? `${what}: ${a.done} of ${a.total}` : `${what}…`;
}
