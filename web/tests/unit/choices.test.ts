import { describe, expect, it } from 'vitest';
import { autoLabel, qualityRequest, stepsBelow, subtitleName } from '../../src/lib/choices';

describe('subtitleName', () => {
  it.each([
    ['a title wins', { title: 'Commentary', language: 'en', forced: false }, 'Commentary'],
    ['else the language in English', { title: '', language: 'fr', forced: false }, 'French'],
    ['a three-letter tag', { title: '', language: 'eng', forced: false }, 'English'],
    ['else Subtitles', { title: '', language: 'und', forced: false }, 'Subtitles'],
    ['forced tracks say so', { title: '', language: 'de', forced: true }, 'German (forced)'],
    ['once', { title: 'Forced signs', language: 'en', forced: true }, 'Forced signs'],
  ])('%s', (_n, t, want) => expect(subtitleName(t)).toBe(want));
});

describe('quality', () => {
  it('lists the steps below the source', () => {
    expect(stepsBelow(1080)).toEqual([720, 480, 360]);
    expect(stepsBelow(2160)).toEqual([1080, 720, 480, 360]);
    expect(stepsBelow(0)).toEqual([2160, 1080, 720, 480, 360]);
  });
  const profile = { name: 'web', maxAudioChannels: 2 };
  it.each([
    ['auto asks a family', 'auto' as const, { quality: 'auto', adaptive: true, profile }],
    ['original', 'original' as const, { quality: 'original', profile }],
    ['a step caps the profile', 480, { quality: '480', profile: { ...profile, maxHeight: 480, maxWidth: 853 } }],
  ])('%s', (_n, q, want) => expect(qualityRequest(q, profile)).toEqual(want));
  it('names what an automatic family plays', () => {
    expect(autoLabel(720)).toBe('Auto (720p)');
    expect(autoLabel(undefined)).toBe('Auto');
  });
});
