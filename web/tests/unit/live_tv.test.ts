import { describe, expect, it } from 'vitest';
import { ApiError } from '../../src/lib/api.svelte';
import {
  automaticHeartbeatBody,
  automaticText,
  cancellable,
  endDecided,
  gapSpan,
  heartbeatBody,
  liveProfile,
  markText,
  nowShare,
  onAir,
  openingTab,
  pendingDirective,
  qualityFields,
  reasonText,
  recordBody,
  spanText,
  startRefusalText,
  stateText,
  unavailableText,
  viewerRows,
  watchLabel,
} from '../../src/lib/live_tv';

describe('liveProfile', () => {
  const h264 = 'video/mp4; codecs="avc1.640028"';
  const h264High10 = 'video/mp4; codecs="avc1.6e0028"';
  const hevc = 'video/mp4; codecs="hvc1.2.4.L123.B0"';
  const aac = 'audio/mp4; codecs="mp4a.40.2"';
  const ac3 = 'audio/mp4; codecs="ac-3"';
  it.each([
    ['H.264 and AAC only', [h264, aac], ['h264'], [], ['aac']],
    ['HEVC (Main 10) and AC-3 as well', [h264, hevc, aac, ac3], ['h264', 'hevc'], ['hevc'], ['aac', 'ac3']],
    ['H.264 High 10 too', [h264, h264High10, aac], ['h264'], ['h264'], ['aac']],
    ['nothing decodes', [], [], [], []],
  ])('%s', (_name, types, video, tenBit, audio) => {
    const p = liveProfile((t) => types.includes(t));
    expect(p.videoCodecs).toEqual(video);
    expect(p.tenBitVideoCodecs).toEqual(tenBit);
    expect(p.audioCodecs).toEqual(audio);
    // Both segment formats hls.js plays, and never interlaced pictures.
    expect(p.segmentFormats).toEqual(['fmp4', 'mpegts']);
    expect(p.interlaced).toBe(false);
  });
});

describe('channel buttons', () => {
  it.each([
    [{ number: '5.1', name: 'Fake One', available: true, reason: undefined }, 'Watch 5.1 Fake One', ''],
    [{ number: '9.1', name: 'Fake Nine', available: false, reason: 'protected_channel' }, 'Watch 9.1 Fake Nine', 'Protected channel'],
    [{ number: '7.1', name: 'Gone', available: false, reason: 'unavailable' }, 'Watch 7.1 Gone', 'No longer in the lineup'],
    [{ number: '8.1', name: 'Off', available: false, reason: 'source_disabled' }, 'Watch 8.1 Off', 'Its tuner is turned off'],
    // Unavailable for a reason this client does not know: still disabled.
    [{ number: '4.1', name: 'New', available: false, reason: undefined }, 'Watch 4.1 New', 'No longer in the lineup'],
  ])('%o', (c, label, why) => {
    expect(watchLabel(c)).toBe(label);
    expect(unavailableText(c)).toBe(why);
  });
});

describe('reasonText', () => {
  // What the server ends a session with or refuses a start for: each has
  // words of its own, never the code.
  it.each([
    'stopped', 'replaced', 'stopped_by_admin', 'storage_limit', 'access_revoked', 'lease_expired', 'pause_expired',
    'inactive', 'server_stopped', 'access_changed', 'source_changed', 'source_removed', 'channel_disabled',
    'server_busy', 'tuners_busy', 'tuner_unavailable', 'no_signal', 'protected_channel', 'source_unsupported',
    'storage_error', 'encoder_failed', 'signal_lost', 'stream_stalled', 'ladder_not_ready', 'recording',
    'switch_failed', 'output_failed',
  ])('%s has words', (reason) => {
    expect(reasonText(reason)).not.toBe(`Live TV stopped (${reason})`);
  });
  it.each([
    ['tuners_busy', 'All tuners are busy'],
    ['stream_stalled', 'The channel stopped sending'],
    ['stopped_by_admin', 'An admin stopped this channel'],
    ['something_new', 'Live TV stopped (something_new)'],
    ['constructor', 'Live TV stopped (constructor)'],
    [undefined, 'Live TV stopped'],
  ])('%s', (reason, text) => {
    expect(reasonText(reason)).toBe(text);
  });
});

describe('startRefusalText', () => {
  it.each([
    ['a tuner refusal', new ApiError(409, { detail: 'tuners_busy' }), 'All tuners are busy'],
    ['a sentence of the server', new ApiError(403, { detail: 'live TV access is turned off' }), 'Live TV access is turned off.'],
    ['a code that is no reason', new ApiError(409, { detail: 'constructor' }), 'Constructor.'],
    ['no answer', new Error('Failed to fetch'), 'Failed to fetch'],
  ])('%s', (_name, err, text) => {
    expect(startRefusalText(err)).toBe(text);
  });
});

describe('endDecided', () => {
  it.each([
    ['playing', undefined, false],
    ['starting', undefined, false],
    ['stopping', undefined, false],
    ['stopping', 'stopped_by_admin', true],
    ['stopped', 'stopped', true],
    ['failed', 'signal_lost', true],
  ] as const)('%s %s', (state, reason, decided) => {
    expect(endDecided({ state, reason })).toBe(decided);
  });
});

describe('stateText', () => {
  const channel = { number: '5.1', name: 'Fake One' } as never;
  it.each([
    ['starting', 'Starting…'],
    ['playing', 'Playing 5.1 Fake One'],
    ['stopping', 'Stopping…'],
    ['failed', ''],
  ])('%s', (state, text) => {
    expect(stateText({ state, channel })).toBe(text);
  });
});

describe('heartbeatBody', () => {
  // "interacted" is sent only when the person touched the controls: left
  // out, not false, so the server keeps counting unattended time.
  it.each([
    [false, false, { paused: false }],
    [true, false, { paused: true }],
    [false, true, { paused: false, interacted: true }],
  ])('paused %s, interacted %s', (paused, interacted, want) => {
    expect(heartbeatBody(paused, interacted)).toEqual(want);
  });
});

describe('viewerRows', () => {
  it('names the person, the channel and the start', () => {
    const rows = viewerRows(
      [
        { id: 'a', userName: 'pat', channel: { number: '5.1', name: 'Fake One' } as never, startedAt: '2026-01-02T09:05:00Z' },
        { id: 'b', userName: 'sam', channel: { number: '7.1', name: 'Fake Seven' } as never, startedAt: '2026-01-02T10:30:00Z' },
      ],
      'en-GB',
    );
    expect(rows.map((r) => [r.id, r.person, r.channel])).toEqual([
      ['a', 'pat', '5.1 Fake One'],
      ['b', 'sam', '7.1 Fake Seven'],
    ]);
    expect(rows[0].started).toMatch(/^\d{1,2}:05$/);
  });
});

describe('automatic quality', () => {
  it.each([
    ['a step playing', { automatic: true, actualQuality: '720' }, 'Automatic (720p)'],
    ['the source passed through', { automatic: true, actualQuality: 'original' }, 'Automatic (Original)'],
    ['no step yet', { automatic: true, actualQuality: undefined }, 'Automatic'],
    ['a fixed quality', { automatic: false, actualQuality: '1080' }, ''],
  ])('%s', (_name, s, want) => {
    expect(automaticText(s)).toBe(want);
  });

  it('opts into recovery only for Automatic', () => {
    expect(qualityFields('auto')).toEqual({ quality: 'auto', autoRecovery: true });
    expect(qualityFields('480')).toEqual({ quality: '480' });
  });

  it.each([
    ['a plain report', {}, { paused: false, state: 'playing', bufferedMs: 1500, stalls: 2, throughputBps: 5000000 }],
    ['an acknowledgement', { shown: 3 }, { paused: false, state: 'playing', bufferedMs: 1500, stalls: 2, throughputBps: 5000000, switchGeneration: 3 }],
    ['a failed offer', { failed: 3 }, { paused: false, state: 'playing', bufferedMs: 1500, stalls: 2, throughputBps: 5000000, switchFailedGeneration: 3 }],
    // Never both: the server refuses that as stale.
    ['both at once', { shown: 3, failed: 3 }, { paused: false, state: 'playing', bufferedMs: 1500, stalls: 2, throughputBps: 5000000, switchGeneration: 3 }],
  ])('heartbeat with %s', (_name, extra, want) => {
    const body = automaticHeartbeatBody(false, false, { state: 'playing', bufferedMs: 1499.6, throughputBps: 5e6, stalls: 2, ...extra });
    expect(body).toEqual(want);
  });

  it('leaves out a throughput it does not know', () => {
    const body = automaticHeartbeatBody(true, true, { state: 'paused', bufferedMs: -5, throughputBps: 0, stalls: 0 });
    expect(body).toEqual({ paused: true, interacted: true, state: 'paused', bufferedMs: 0, stalls: 0 });
  });

  const offer = { generation: 2, from: '1080', to: '720', reason: 'stalled', url: '/x', mode: 'video', modeReason: 'transcode' };
  it.each([
    ['a new offer', { directive: offer, outputGeneration: 1 }, 0, 2],
    ['one already taken up', { directive: offer, outputGeneration: 1 }, 2, undefined],
    ['one already acknowledged', { directive: offer, outputGeneration: 2 }, 0, undefined],
    ['none', { directive: null, outputGeneration: 1 }, 0, undefined],
  ])('%s', (_name, s, taken, want) => {
    expect(pendingDirective(s, taken)?.generation).toBe(want);
  });
});

describe('the guide: on air and the now-line', () => {
  const p = { start: '2027-01-01T10:00:00Z', end: '2027-01-01T10:30:00Z' };
  it.each([
    ['before it starts', '2027-01-01T09:59:59Z', false],
    ['at its start', '2027-01-01T10:00:00Z', true],
    ['just before its end', '2027-01-01T10:29:59Z', true],
    ['at its end, when the next one is on', '2027-01-01T10:30:00Z', false],
  ])('%s', (_name, at, want) => {
    expect(onAir(p, Date.parse(at))).toBe(want);
  });
  const w = { start: '2027-01-01T10:00:00Z', end: '2027-01-01T13:00:00Z' };
  it.each([
    ['at the start', '2027-01-01T10:00:00Z', 0],
    ['an hour in', '2027-01-01T11:00:00Z', 1 / 3],
    ['before the window', '2027-01-01T09:00:00Z', null],
    ['at its end', '2027-01-01T13:00:00Z', null],
  ])('now-line %s', (_name, at, want) => {
    const got = nowShare(w, Date.parse(at));
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want, 9);
  });
});

describe('recording marks', () => {
  it.each([
    [{ id: 'a', state: 'scheduled', series: false, canCancel: true }, 'Recording set', true],
    [{ id: 'a', state: 'scheduled', series: true, canCancel: true }, 'Series recording set', true],
    [{ id: 'a', state: 'recording', canCancel: true }, 'Recording now', true],
    [{ id: 'a', state: 'conflict', canCancel: false }, 'Recording clashes', false],
    // A skipped or finished listing records nothing: no mark, no Cancel.
    [{ id: 'a', state: 'skipped', reason: 'not_new', canCancel: true }, '', false],
    [{ id: 'a', state: 'done', canCancel: true }, '', false],
    [null, '', false],
  ])('%o', (m, text, cancel) => {
    expect(markText(m)).toBe(text);
    expect(cancellable(m)).toBe(cancel);
  });
});

describe('recordBody', () => {
  it('a programme once, or its series with its options', () => {
    expect(recordBody('p1')).toEqual({ programmeId: 'p1', scope: 'once' });
    expect(recordBody('p1', { newOnly: false, keep: 3 })).toEqual({ programmeId: 'p1', scope: 'series', newOnly: false, keep: 3 });
    // Keep stays within what the server takes.
    expect(recordBody('p1', { newOnly: true, keep: 40 })).toMatchObject({ keep: 10 });
  });
});

describe('openingTab', () => {
  it.each([
    [{ now: { items: 1 }, upcoming: { items: 0 } }, 'now'],
    [{ now: { items: 0 }, conflicts: { items: 2 }, upcoming: { items: 5 } }, 'conflicts'],
    [{ now: { items: 0 }, upcoming: { items: 5 }, recorded: { items: 9 } }, 'upcoming'],
    [{ upcoming: { items: 0 }, recorded: { items: 9 } }, 'recorded'],
    [{}, 'upcoming'],
  ])('%o', (counts, want) => {
    expect(openingTab(counts)).toBe(want);
  });
});

describe('gaps in a recording', () => {
  it.each([
    [30_000, '30 s'],
    [125_000, '2 min 5 s'],
    [120_000, '2 min'],
    [3_840_000, '1 h 4 min'],
    [7_200_000, '2 h'],
  ])('%i ms is %s', (ms, text) => {
    expect(spanText(ms)).toBe(text);
  });
  it('names both ends to the second and the length', () => {
    const g = { start: '2027-01-01T10:51:05Z', end: '2027-01-01T10:51:35Z' };
    const t = (x: string) => new Date(x).toLocaleTimeString('en-GB', { hour: 'numeric', minute: '2-digit', second: '2-digit' });
    expect(gapSpan(g, 'en-GB')).toBe(`${t(g.start)}–${t(g.end)} (30 s)`);
    expect(t(g.start)).not.toBe(t(g.end));
  });
});
