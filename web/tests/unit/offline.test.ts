import { describe, expect, it } from 'vitest';
import { offeredQualities, playlistURIs, qualityLabel, retryAfterMs, rewritePlaylist, spaceProblem, storedName } from '../../src/lib/offline-text';

describe('offline downloads', () => {
  it('labels qualities by their size, estimated or exact', () => {
    expect(qualityLabel({ quality: 'original', sizeBytes: 1_200_000_000, sizeEstimated: false })).toBe('Original (1.2 GB)');
    expect(qualityLabel({ quality: '720', sizeBytes: 640_000_000, sizeEstimated: true })).toBe('720p (about 640 MB)');
  });

  it('refuses a download that leaves less than a tenth to spare', () => {
    expect(spaceProblem(1000, 1100)).toBe('');
    expect(spaceProblem(1000, 1099)).toBe('Not enough space in this browser: this download needs about 1 kB and 1 kB is free');
    expect(spaceProblem(5_000_000_000, 1_000_000_000)).toContain('needs about 5.0 GB and 1.0 GB is free');
    expect(spaceProblem(1000, null)).toBe('');
  });

  const media = [
    '#EXTM3U',
    '#EXT-X-MAP:URI="init.mp4?access_token=t"',
    '#EXTINF:2,',
    'v00000.m4s?access_token=t',
    '#EXTINF:2,',
    '../elsewhere/evil.sh',
    '',
  ].join('\n');

  it('lists a playlist’s URIs and stores only the names a download session serves', () => {
    expect(playlistURIs(media)).toEqual(['init.mp4?access_token=t', 'v00000.m4s?access_token=t', '../elsewhere/evil.sh']);
    expect(playlistURIs(media).map(storedName)).toEqual(['init.mp4', 'v00000.m4s', null]);
    expect(storedName('/api/offline/x/hls/sub-s2-00001.vtt')).toBe('sub-s2-00001.vtt');
    expect(storedName('iframes.mp4')).toBeNull();
  });

  it('rewrites stored URIs to local ones and leaves the rest', () => {
    const local = rewritePlaylist(media, (n) => (n === 'init.mp4' ? 'blob:init' : n === 'v00000.m4s' ? 'blob:v0' : undefined));
    expect(local).toContain('#EXT-X-MAP:URI="blob:init"');
    expect(local).toContain('\nblob:v0\n');
    expect(local).toContain('../elsewhere/evil.sh');
  });

  it('reads Retry-After in seconds', () => {
    expect(retryAfterMs('10')).toBe(10_000);
    expect(retryAfterMs(null)).toBe(5000);
    expect(retryAfterMs('soon', 2000)).toBe(2000);
  });
});

describe('offeredQualities', () => {
  const q = (quality: string, height?: number) => ({ quality, video: height ? { height } : {} });
  it.each([
    ['a 360p file offers no larger step', [q('original', 360), q('1080', 360), q('720', 360), q('480', 360)], ['original']],
    ['a 1080p file offers every lower step', [q('original', 1080), q('1080', 1080), q('720', 720), q('480', 480)], ['original', '720', '480']],
    ['a 576p file keeps 480 only', [q('original', 576), q('720', 576), q('480', 480)], ['original', '480']],
    ['an unknown height offers all', [q('original'), q('720', 720)], ['original', '720']],
  ] as const)('%s', (_, plan, want) => {
    expect(offeredQualities([...plan]).map((x) => x.quality)).toEqual(want);
  });
});
