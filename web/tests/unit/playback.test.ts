import { describe, expect, it } from 'vitest';
import { ApiError } from '../../src/lib/api.svelte';
import { busyRetryMs, seekPlan, streamClock } from '../../src/lib/playback';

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

describe('seekPlan', () => {
  // A session restarted at 14 s that has made 8 s of stream (14–22 s of the
  // file), after dropping its first 2 s.
  const made: [number, number][] = [[2, 8]];
  it.each([
    ['direct play moves the element', 50_000, 0, 'file', [], { kind: 'local', seconds: 50 }],
    ['inside what is made', 18_000, 14_000, 'hls', made, { kind: 'local', seconds: 4 }],
    ['past what is made', 30_000, 14_000, 'hls', made, { kind: 'restart', fromMs: 30_000 }],
    ['at the edge of what is made', 21_800, 14_000, 'hls', made, { kind: 'restart', fromMs: 21_800 }],
    ['before the session started', 5_000, 14_000, 'hls', made, { kind: 'restart', fromMs: 5_000 }],
    ['into dropped segments', 15_000, 14_000, 'hls', made, { kind: 'restart', fromMs: 15_000 }],
  ] as const)('%s', (_name, target, offset, protocol, seekable, want) => {
    expect(seekPlan(target, offset, protocol, [...seekable])).toEqual(want);
  });
});

describe('busyRetryMs', () => {
  const busy = (retryAfter: string | null, status = 503) => new ApiError(status, { detail: 'could not start playback: too many playback sessions (1)' }, retryAfter);
  it.each([
    ['a busy server naming 5 s', busy('5'), 0, 5000],
    ['the last wait that still ends inside the minute', busy('5'), 55_000, 5000],
    ['a wait that would end past the minute', busy('5'), 55_001, undefined],
    ['a wait of 0 s is taken as a second', busy('0'), 0, 1000],
    ['a busy server naming no wait', busy(null), 0, undefined],
    ['a wait that is no number of seconds', busy('soon'), 0, undefined],
    ['another refusal with a wait', busy('5', 429), 0, undefined],
    ['no answer at all', new Error('offline'), 0, undefined],
  ] as const)('%s', (_name, err, elapsed, want) => {
    expect(busyRetryMs(err, elapsed)).toBe(want);
  });
});
