// Live updates from /api/events. EventSource reconnects by itself after a
// dropped connection; when the server refuses the stream (during a restart,
// or with a 401) it gives up, so this opens a new one with back-off.

import { connection } from './api.svelte';

export type EventHandler = (data: Record<string, unknown>) => void;

export const eventNames = [
  'scan.started',
  'scan.progress',
  'scan.finished',
  'scan.failed',
  'library.changed',
  'match.started',
  'match.progress',
  'match.finished',
  'watch.changed',
  'ratings.changed',
  'trickplay.ready',
  'rows.changed',
  'lists.changed',
  'plex.changed',
  'plex.sending.changed',
  'plex.history.changed',
  'live.reminders.changed',
  'live.favourites.changed',
  'requests.changed',
  'problems.changed',
  'ai.changed',
  'recap.changed',
  'live.recordings.changed',
  'match.run.changed',
  'tonight.changed',
] as const;
export type EventName = (typeof eventNames)[number];

const handlers = new Map<EventName, Set<EventHandler>>();
let source: EventSource | null = null;
let retry = 0;
let timer: ReturnType<typeof setTimeout> | undefined;

export function subscribe(name: EventName, fn: EventHandler): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(fn);
  return () => set.delete(fn);
}

export function connectEvents(): void {
  if (source) return;
  const es = new EventSource('/api/events');
  source = es;
  es.onopen = () => {
    retry = 0;
    connection.offline = false;
  };
  es.onerror = () => {
    // The stream drops only when the server goes away or restarts.
    connection.offline = true;
    if (es.readyState !== EventSource.CLOSED) return;
    es.close();
    source = null;
    const wait = Math.min(30_000, 1000 * 2 ** retry++);
    timer = setTimeout(connectEvents, wait);
  };
  for (const name of eventNames) {
    es.addEventListener(name, (e) => {
      let data: Record<string, unknown> = {};
      try {
        data = JSON.parse((e as MessageEvent).data || '{}');
      } catch {
        // a payload that is no JSON still tells that something happened
      }
      for (const fn of handlers.get(name) ?? []) fn(data);
    });
  }
}

export function disconnectEvents(): void {
  clearTimeout(timer);
  source?.close();
  source = null;
}

// Changes made in this page that the server announces to nobody, for the
// parts of the page that show them: a tuner added, removed or turned off,
// or who may watch live TV, change what the menu offers.
export type PageChange = 'live-tv.setup';
const pageHandlers = new Map<PageChange, Set<() => void>>();

export function onPageChange(name: PageChange, fn: () => void): () => void {
  let set = pageHandlers.get(name);
  if (!set) pageHandlers.set(name, (set = new Set()));
  set.add(fn);
  return () => set.delete(fn);
}

export function pageChanged(name: PageChange): void {
  for (const fn of pageHandlers.get(name) ?? []) fn();
}
