// Progress reports for one play: every interval while playing, and at once
// on pause, seek, end and page hide. The page-hide report uses keepalive so
// it is delivered after the tab is gone.
import type { Schemas } from './api.svelte';

export const reportIntervalMs = 10_000;

export type ProgressReport = Schemas['ProgressInputBody'];
export type PlayState = NonNullable<ProgressReport['state']>;

export function sendProgress(fileId: number, r: ProgressReport, keepalive = false): Promise<void> {
  return fetch(`/api/files/${fileId}/progress`, {
    method: 'PUT',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(r),
    keepalive,
  }).then(
    () => undefined,
    () => undefined, // a lost report is replaced by the next one
  );
}
