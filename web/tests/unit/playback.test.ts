import { describe, expect, it } from 'vitest';
import { streamClock } from '../../src/lib/playback';

describe('streamClock', () => {
  // An event session asked for 15.5 s starts on the keyframe at 14 s: its
  // time 0 is 14 s into the file and its start line, not the player, picks
  // the asked position. Files and VOD playlists count from the file's start.
  it.each([
    ['direct play', { protocol: 'file', playlist: undefined, startMs: 0 }, 15_500, { offsetMs: 0, startSeconds: 15.5 }],
    ['event session on a keyframe', { protocol: 'hls', playlist: 'event', startMs: 14_000 }, 15_500, { offsetMs: 14_000, startSeconds: -1 }],
    ['event session from the start', { protocol: 'hls', playlist: 'event', startMs: 0 }, 0, { offsetMs: 0, startSeconds: -1 }],
    ['VOD playlist', { protocol: 'hls', playlist: 'vod', startMs: 0 }, 15_500, { offsetMs: 0, startSeconds: 15.5 }],
  ])('%s', (_name, decision, fromMs, want) => {
    expect(streamClock(decision, fromMs)).toEqual(want);
  });
});
