// Starting a play: what this browser can play, the server's decision and the
// URL the video element or hls.js opens.
import { call } from './api.svelte';

// The decision's members the player reads. The playback operation is typed
// here by hand until it is part of the server's document.
export interface MediaToken {
  token: string;
  expiresAt: string;
  param: string;
}

export interface Decision {
  mode: string;
  protocol: 'file' | 'hls';
  url: string;
  mimeType?: string;
  playId?: string;
  sessionId?: string;
  durationMs?: number;
  startMs?: number;
  resumeMs?: number;
  mediaToken?: MediaToken;
}

export interface Profile {
  name: string;
  containers: string[];
  videoCodecs: string[];
  audioCodecs: string[];
  maxAudioChannels?: number;
}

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
  return { name: 'web', containers, videoCodecs, audioCodecs, maxAudioChannels: 2 };
}

function mseSupports(t: string): boolean {
  const ms = (globalThis as { MediaSource?: typeof MediaSource }).MediaSource;
  return !!ms && ms.isTypeSupported(t);
}

export function startPlayback(
  fileId: number,
  body: { profile: Profile; startMs?: number; playId?: string },
): Promise<Decision> {
  return call<Decision>('POST', `/api/files/${fileId}/playback`, { body });
}

// The decision's URL with its media token, so the video element (which
// cannot send headers) is let in.
export function mediaUrl(d: Decision): string {
  if (!d.mediaToken) return d.url;
  const u = new URL(d.url, location.origin);
  u.searchParams.set(d.mediaToken.param, d.mediaToken.token);
  return u.pathname + u.search;
}
