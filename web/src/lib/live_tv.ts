// Watching a channel: what this browser's live player accepts, the words
// for a session's state and its reasons, the heartbeat it sends and the
// channels' Watch buttons.
import { ApiError, errorText, type Schemas } from './api.svelte';

export type LiveChannel = Schemas['LiveTVChannel'];
export type LiveSession = Schemas['LiveTVSessionView'];
export type LiveProfile = Schemas['LiveTVLiveProfile'];
export type LiveHeartbeat = Schemas['LiveTVHeartbeatBody'];

// Heartbeats keep the session's lease (a minute) with room to spare.
export const heartbeatMs = 10_000;

// What hls.js in this browser plays from a live playlist: fragmented MP4
// and MPEG-TS segments with the codecs Media Source takes, and which of
// them it decodes with 10 bits a sample (the HEVC asked about is Main 10;
// H.264 High 10 is asked apart, as few browsers decode it). Interlaced
// pictures are left to the server: a browser shows their combing.
export function liveProfile(supports: (type: string) => boolean): LiveProfile {
  const videoCodecs: string[] = [];
  const tenBitVideoCodecs: string[] = [];
  if (supports('video/mp4; codecs="avc1.640028"')) {
    videoCodecs.push('h264');
    if (supports('video/mp4; codecs="avc1.6e0028"')) tenBitVideoCodecs.push('h264');
  }
  if (supports('video/mp4; codecs="hvc1.2.4.L123.B0"')) {
    videoCodecs.push('hevc');
    tenBitVideoCodecs.push('hevc');
  }
  const audioCodecs: string[] = [];
  if (supports('audio/mp4; codecs="mp4a.40.2"')) audioCodecs.push('aac');
  if (supports('audio/mp4; codecs="ac-3"')) audioCodecs.push('ac3');
  if (supports('audio/mp4; codecs="ec-3"')) audioCodecs.push('eac3');
  return {
    segmentFormats: ['fmp4', 'mpegts'],
    videoCodecs,
    tenBitVideoCodecs,
    audioCodecs,
    maxAudioChannels: 2,
    interlaced: false,
  };
}

// Media Source's answer, false where the browser has none.
export function mediaSourceSupports(type: string): boolean {
  const ms = (globalThis as { MediaSource?: typeof MediaSource }).MediaSource;
  return !!ms && ms.isTypeSupported(type);
}

export function watchLabel(c: Pick<LiveChannel, 'number' | 'name'>): string {
  return `Watch ${c.number} ${c.name}`;
}

// Why a listed channel cannot be watched; empty when it can.
export function unavailableText(c: Pick<LiveChannel, 'available' | 'reason'>): string {
  switch (c.reason) {
    case 'protected_channel':
      return 'Protected channel';
    case 'source_disabled':
      return 'Its tuner is turned off';
    case 'unavailable':
      return 'No longer in the lineup';
  }
  return c.available ? '' : 'No longer in the lineup';
}

// Every reason the server gives for a start it refuses or a session it
// ends, in words.
const reasons: Record<string, string> = {
  stopped: 'Live TV stopped',
  replaced: 'Changed to another channel',
  tuners_busy: 'All tuners are busy',
  tuner_unavailable: 'The tuner cannot be reached',
  no_signal: 'This channel has no signal',
  protected_channel: 'This channel is protected',
  signal_lost: 'The signal was lost',
  stream_stalled: 'The channel stopped sending',
  encoder_failed: 'The server could not convert the channel',
  source_unsupported: 'The server cannot play this channel',
  storage_limit: 'The server is short of space for live TV',
  storage_error: 'The server could not store the stream',
  server_busy: 'The server is too busy',
  server_stopped: 'The server stopped',
  access_revoked: 'Live TV is no longer allowed for you',
  stopped_by_admin: 'An admin stopped this channel',
  lease_expired: 'Stopped after losing touch with this player',
  pause_expired: 'Stopped after a long pause',
  inactive: 'Stopped after hours without anyone at the controls',
  recording: 'A recording took the tuner',
  access_changed: 'Live TV access changed',
  source_changed: 'The tuner was changed',
  source_removed: 'The tuner was removed',
  channel_disabled: 'The channel was turned off',
  ladder_not_ready: 'The server could not prepare the channel',
  switch_failed: 'The server could not change the quality',
  output_failed: 'The server could not keep the channel playing',
};

// A stopped or failed session's reason in words, the code itself when new.
export function reasonText(reason: string | undefined): string {
  if (!reason) return 'Live TV stopped';
  return Object.hasOwn(reasons, reason) ? reasons[reason] : `Live TV stopped (${reason})`;
}

// Why a start was refused: a reason code the server answers (a tuner
// stream's refusal, such as "tuners_busy") in words, else the server's own
// sentence.
export function startRefusalText(err: unknown): string {
  if (err instanceof ApiError && Object.hasOwn(reasons, err.detail)) return reasons[err.detail];
  return errorText(err);
}

// Whether the server has decided a session's end: it is ended, or it is
// stopping for a reason (an admin's stop, a recording taking the tuner).
export function endDecided(s: Pick<LiveSession, 'state' | 'reason'>): boolean {
  return ended(s) || (s.state === 'stopping' && !!s.reason);
}

// What the status line says while a session lives; an ended session's
// words go in an alert instead.
export function stateText(s: Pick<LiveSession, 'state' | 'channel'>): string {
  switch (s.state) {
    case 'starting':
      return 'Starting…';
    case 'playing':
      return `Playing ${s.channel.number} ${s.channel.name}`;
    case 'stopping':
      return 'Stopping…';
  }
  return '';
}

export function ended(s: Pick<LiveSession, 'state'>): boolean {
  return s.state === 'stopped' || s.state === 'failed';
}

// A heartbeat: "interacted" only when the person touched the controls since
// the last one (playing on by itself keeps nobody watching for ever).
export function heartbeatBody(paused: boolean, interacted: boolean): LiveHeartbeat {
  return interacted ? { paused, interacted: true } : { paused };
}

// One start's request id: a retry with it finds the same session.
export function newRequestId(random: () => number = Math.random): string {
  return 'web-' + Date.now().toString(36) + '-' + Math.floor(random() * 2 ** 32).toString(36);
}

// The URL hls.js opens, and the route a session's reads and stops go to.
export function sessionPath(id: string): string {
  return `/api/live-tv/sessions/${encodeURIComponent(id)}`;
}

export interface ViewerRow {
  id: string;
  person: string;
  channel: string;
  started: string;
}

// The admin's list of live viewers: oldest first, as the server sends them,
// the channel by number and name and the start in the viewer's own clock.
export function viewerRows(items: Pick<LiveSession, 'id' | 'userName' | 'channel' | 'startedAt'>[], locale?: string): ViewerRow[] {
  return items.map((s) => ({
    id: s.id,
    person: s.userName,
    channel: `${s.channel.number} ${s.channel.name}`,
    started: new Date(s.startedAt).toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' }),
  }));
}

// The qualities a viewer picks from; "auto" only where the server offers
// automatic quality (shared tuner streams).
export const fixedQualities = ['1080', '720', '480', '360'] as const;

export function qualityLabel(q: string): string {
  return q === 'auto' ? 'Automatic' : q === 'original' ? 'Original' : `${q}p`;
}

// What the status shows of an automatic session: the step it plays now.
export function automaticText(s: Pick<LiveSession, 'automatic' | 'actualQuality'>): string {
  if (!s.automatic) return '';
  return s.actualQuality ? `Automatic (${qualityLabel(s.actualQuality)})` : 'Automatic';
}

// The start's quality fields: an automatic start opts into recovery.
export function qualityFields(q: string): { quality: string; autoRecovery?: boolean } {
  return q === 'auto' ? { quality: 'auto', autoRecovery: true } : { quality: q };
}

// What the player measured since the last heartbeat.
export interface PlayerReport {
  state: 'playing' | 'paused' | 'buffering';
  bufferedMs: number;
  throughputBps: number;
  stalls: number;
  // An offered output: shown its first frame, or failed to play.
  shown?: number;
  failed?: number;
}

// An automatic session's heartbeat: the plain one with the player's report.
export function automaticHeartbeatBody(paused: boolean, interacted: boolean, r: PlayerReport): LiveHeartbeat {
  const body: LiveHeartbeat = {
    ...heartbeatBody(paused, interacted),
    state: r.state,
    bufferedMs: Math.max(0, Math.round(r.bufferedMs)),
    stalls: Math.max(0, r.stalls),
  };
  if (r.throughputBps > 0) body.throughputBps = Math.round(r.throughputBps);
  if (r.shown) body.switchGeneration = r.shown;
  else if (r.failed) body.switchFailedGeneration = r.failed;
  return body;
}

// The offer a heartbeat's answer carries that the player has not taken up yet.
export function pendingDirective(s: Pick<LiveSession, 'directive' | 'outputGeneration'>, taken: number): LiveSession['directive'] | undefined {
  const d = s.directive;
  if (!d || d.generation <= (s.outputGeneration ?? 0) || d.generation <= taken) return undefined;
  return d;
}

// ---- The guide's programmes: on air, recording marks, record requests ----

// A programme is on air from its start up to (not at) its end.
export function onAir(p: { start: string; end: string }, now: number): boolean {
  return Date.parse(p.start) <= now && now < Date.parse(p.end);
}

// Where the now-line sits across a window, as a share 0..1; null when now
// is outside it.
export function nowShare(window: { start: string; end: string }, now: number): number | null {
  const from = Date.parse(window.start);
  const to = Date.parse(window.end);
  if (!(to > from) || now < from || now >= to) return null;
  return (now - from) / (to - from);
}

export interface RecordingMarkLike {
  id: string;
  state: string;
  series?: boolean;
  canCancel?: boolean;
  reason?: string;
  ruleId?: string;
}

// The household's recording state of a programme in words; empty for a
// mark that records nothing (skipped, failed and the like).
export function markText(m: RecordingMarkLike | null | undefined): string {
  switch (m?.state) {
    case 'recording':
      return 'Recording now';
    case 'scheduled':
      return m.series ? 'Series recording set' : 'Recording set';
    case 'conflict':
      return 'Recording clashes';
  }
  return '';
}

// A mark that a Cancel recording can take back.
export function cancellable(m: RecordingMarkLike | null | undefined): boolean {
  return !!m && !!m.canCancel && ['scheduled', 'conflict', 'recording'].includes(m.state);
}

export interface SeriesOptions {
  newOnly: boolean;
  keep: number; // 0 keeps every episode
}

// The body of "Record this programme" or "Record the series".
export function recordBody(programmeId: string, series?: SeriesOptions): Record<string, unknown> {
  if (!series) return { programmeId, scope: 'once' };
  return { programmeId, scope: 'series', newOnly: series.newOnly, keep: Math.max(0, Math.min(10, Math.round(series.keep))) };
}

// The Recordings tab to open on: the first with something in it in the
// order a person looks (now, clashes, coming, recorded), Upcoming when all
// are empty.
export function openingTab(counts: Record<string, { items: number } | undefined>): 'now' | 'conflicts' | 'upcoming' | 'recorded' {
  for (const t of ['now', 'conflicts', 'upcoming', 'recorded'] as const) if ((counts[t]?.items ?? 0) > 0) return t;
  return 'upcoming';
}

// A length of time as people say it: "30 s", "2 min 5 s", "1 h 4 min".
export function spanText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s} s`;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h) return m ? `${h} h ${m} min` : `${h} h`;
  return s % 60 ? `${m} min ${s % 60} s` : `${m} min`;
}

// A gap in a recording: its times to the second and how long it lasted.
export function gapSpan(g: { start: string; end: string }, locale?: string): string {
  const t = (x: string) => new Date(x).toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit', second: '2-digit' });
  return `${t(g.start)}–${t(g.end)} (${spanText(Date.parse(g.end) - Date.parse(g.start))})`;
}
