// The player's subtitle and quality choices: the names the menus show and
// what a choice asks of the server.
import { languageName } from './language';
import type { Decision, PlaybackRequest, Profile } from './playback';

export type SubtitleTrack = Decision['subtitles'][number];


// A track's title, else its language's English name, else "Subtitles";
// forced tracks say so, as the server names its renditions.
export function subtitleName(t: Pick<SubtitleTrack, 'title' | 'language' | 'forced'>): string {
  let name = t.title || languageName(t.language) || 'Subtitles';
  if (t.forced && !name.toLowerCase().includes('forced')) name += ' (forced)';
  return name;
}

// A picture subtitle is drawn into the video by the server; text ones are
// shown by the browser.
export function isPicture(t: Pick<SubtitleTrack, 'format'>): boolean {
  return t.format === 'image';
}

export const qualitySteps = [2160, 1080, 720, 480, 360] as const;

// The steps below the source's height (all when it is unknown).
export function stepsBelow(sourceHeight: number): number[] {
  return qualitySteps.filter((h) => sourceHeight <= 0 || h < sourceHeight);
}

// "auto", "original" or a height.
export type Quality = 'auto' | 'original' | number;

export function qualityLabel(q: Quality): string {
  if (q === 'auto') return 'Auto';
  if (q === 'original') return 'Original';
  return `${q}p`;
}

// What a quality choice adds to a play request: automatic quality asks for
// an adaptive family, a step caps the profile at its height.
export function qualityRequest(q: Quality, profile: Profile): Pick<PlaybackRequest, 'quality' | 'adaptive' | 'profile'> {
  if (q === 'auto') return { quality: 'auto', adaptive: true, profile };
  if (q === 'original') return { quality: 'original', profile };
  return { quality: String(q), profile: { ...profile, maxHeight: q, maxWidth: Math.round((q * 16) / 9) } };
}

// The media URL with the decision's media token and the track's own query
// (a subtitle's "shift") kept.
export function trackUrl(url: string, token: Decision['mediaToken']): string {
  const u = new URL(url, location.origin);
  if (token) u.searchParams.set(token.param, token.token);
  return u.pathname + u.search;
}

// The menu's label for an adaptive family: what plays now under "Auto".
export function autoLabel(playingHeight: number | undefined): string {
  return playingHeight ? `Auto (${playingHeight}p)` : 'Auto';
}
