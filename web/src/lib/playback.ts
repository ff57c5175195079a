// Starting a play: what this browser can play, the server's decision and the
// URL the video element or hls.js opens.
import { ApiError, call, type Schemas } from './api.svelte';

// The decision, the request and the profile are the server's own records,
// so a change to any of them fails the type check here.
export type Decision = Schemas['Decision'];
export type PlaybackRequest = Schemas['Request'];
export type Profile = Schemas['Profile'];

// The codecs this browser decodes, by asking it rather than guessing from
// its name.
export function browserProfile(video: HTMLVideoElement): Profile {
  const can = (t: string) => video.canPlayType(t) !== '' || mseSupports(t);
  const videoCodecs: string[] = [];
  if (can('video/mp4; codecs="avc1.640028"')) videoCodecs.push('h264');
  if (can('video/mp4; codecs="hvc1.2.4.L123.B0"')) videoCodecs.push('hevc');
  if (can('video/webm; codecs="vp9"')) videoCodecs.push('vp9');
  if (can('video/mp4; codecs="av01.0.08M.08"')) videoCodecs.push('av1');
  const audioCodecs: string[] = [];
  if (can('audio/mp4; codecs="mp4a.40.2"')) audioCodecs.push('aac');
  if (can('audio/mpeg')) audioCodecs.push('mp3');
  if (can('audio/webm; codecs="opus"')) audioCodecs.push('opus');
  if (can('audio/flac')) audioCodecs.push('flac');
  const containers = ['mp4', 'mov', 'm4v'];
  if (can('video/webm')) containers.push('webm');
  // No HDR output and no ASS renderer: text subtitles come as WebVTT.
  return { name: 'web', containers, videoCodecs, audioCodecs, maxAudioChannels: 2, hdr: false, subtitleFormats: [] };
}

function mseSupports(t: string): boolean {
  const ms = (globalThis as { MediaSource?: typeof MediaSource }).MediaSource;
  return !!ms && ms.isTypeSupported(t);
}

export function startPlayback(fileId: number, body: PlaybackRequest): Promise<Decision> {
  return call<Decision>('POST', `/api/files/${fileId}/playback`, { body });
}

// A start the server refused for being busy (503 with Retry-After: every
// conversion slot taken) is asked again after the wait it names, for up to
// a minute from the first ask.
export const busyRetryLimitMs = 60_000;

// The wait before asking again, or undefined when the refusal is not one
// to wait out or the next ask would come past the minute.
export function busyRetryMs(err: unknown, elapsedMs: number): number | undefined {
  if (!(err instanceof ApiError) || err.status !== 503 || err.retryAfterMs === undefined) return undefined;
  const wait = Math.max(1000, err.retryAfterMs);
  return elapsedMs + wait <= busyRetryLimitMs ? wait : undefined;
}

// The decision's URL with its media token, so the video element (which
// cannot send headers) is let in.
export function mediaUrl(d: Decision): string {
  if (!d.mediaToken) return d.url;
  const u = new URL(d.url, location.origin);
  u.searchParams.set(d.mediaToken.param, d.mediaToken.token);
  return u.pathname + u.search;
}

// How the video element's clock maps onto the file for one decision:
// `offsetMs` is where the stream's time 0 lies in the file, and
// `startSeconds` is the stream time to start at, or -1 to let the playlist's
// own start line choose. An event session counts its time from its start,
// the keyframe at or before the asked position (the decision's `startMs`),
// and its start line points at the asked position inside that first
// segment. A direct-played file and a VOD playlist count from the file's
// start, so the player seeks to the asked position itself.
export interface StreamClock {
  offsetMs: number;
  startSeconds: number;
}

export function streamClock(d: Pick<Decision, 'protocol' | 'playlist' | 'startMs'>, fromMs: number): StreamClock {
  if (d.protocol === 'hls' && d.playlist !== 'vod') return { offsetMs: d.startMs, startSeconds: -1 };
  return { offsetMs: 0, startSeconds: fromMs / 1000 };
}

// Where a seek to targetMs (file time) goes: within what the stream in hand
// can play, the video element moves there itself; anywhere else (before an
// event session's start, past what it has made so far, or into segments it
// has already dropped) the session is started again at the target.
export type SeekPlan = { kind: 'local'; seconds: number } | { kind: 'restart'; fromMs: number };

export function seekPlan(targetMs: number, offsetMs: number, protocol: string, seekable: [number, number][]): SeekPlan {
  const seconds = (targetMs - offsetMs) / 1000;
  if (protocol === 'file') return { kind: 'local', seconds: targetMs / 1000 };
  // A target at the very end of what is made would stall waiting for the
  // next segment, so the last half second counts as outside.
  if (seconds >= 0 && seekable.some(([a, b]) => seconds >= a && seconds < b - 0.5)) return { kind: 'local', seconds };
  return { kind: 'restart', fromMs: Math.max(0, Math.round(targetMs)) };
}
