// Progress reports for one play: every interval while playing, and at once
// on pause, seek, end and page hide. The page-hide report uses keepalive so
// it is delivered after the tab is gone.
import type { Schemas } from './api.svelte';

export const reportIntervalMs = 10_000;

export type ProgressReport = Schemas['ProgressInputBody'];
export type PlayState = NonNullable<ProgressReport['state']>;
export type ProgressReply = Schemas['Progress'];
export type Directive = NonNullable<ProgressReply['directive']>;

// The server's answer to a report, or null when it was lost or refused: a
// lost report is replaced by the next one. The answer carries what the
// server asks of the player (stop, another quality) and the play's new id
// when it had to begin the play again.
export function sendProgress(fileId: number, r: ProgressReport, keepalive = false): Promise<ProgressReply | null> {
  return fetch(`/api/files/${fileId}/progress`, {
    method: 'PUT',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(r),
    keepalive,
  }).then(
    async (res) => (res.ok ? ((await res.json()) as ProgressReply) : null),
    () => null,
  );
}

// What the player does with a reply: "stop" ends the play and shows the
// sender's words, "quality" asks for a new stream where the play is (the
// play start then picks the step the server settled on).
export type Obey = { kind: 'none' } | { kind: 'stop'; message: string } | { kind: 'restream' };

export const stoppedText = 'This play was stopped on the server.';

export function obey(reply: ProgressReply | null): Obey {
  const d = reply?.directive;
  if (!d) return { kind: 'none' };
  if (d.action === 'stop') return { kind: 'stop', message: d.message?.trim() || stoppedText };
  if (d.action === 'quality') return { kind: 'restream' };
  return { kind: 'none' };
}

// A sentence for a stream hls.js gave up on, by the kind of failure.
export function hlsFailureText(type: string): string {
  if (type === 'networkError') return 'The video stopped loading from the server. Close the player and try again.';
  if (type === 'mediaError') return 'This browser could not play this video.';
  return 'Playback stopped because of an error. Close the player and try again.';
}
