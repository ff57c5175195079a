// The player's own controls: what a key does, the audio menu's names and
// where a step back or forward lands.
import { languageName } from './language';
import type { Decision } from './playback';

export type PlayerAction = 'toggle' | 'back' | 'forward' | 'fullscreen' | 'mute' | 'close';

export const backMs = 10_000;
export const forwardMs = 30_000;
// How long the controls stay after the last pointer move or key while the
// video plays.
export const controlsIdleMs = 3000;

export interface KeyInfo {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
}

// What a key pressed in the player does, given where it was pressed: a
// text field, a slider, a button or a menu keep the keys they use
// themselves (Space presses a button, arrows move a slider or a menu).
export function keyAction(e: KeyInfo, target: 'text' | 'slider' | 'button' | 'menu' | 'other'): PlayerAction | null {
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  if (e.key === 'Escape') return target === 'menu' ? null : 'close';
  if (target === 'text') return null;
  const arrows = target !== 'slider' && target !== 'menu';
  switch (e.key) {
    case ' ':
      return target === 'button' || target === 'menu' ? null : 'toggle';
    case 'k':
    case 'K':
      return 'toggle';
    case 'j':
    case 'J':
      return 'back';
    case 'l':
    case 'L':
      return 'forward';
    case 'ArrowLeft':
      return arrows ? 'back' : null;
    case 'ArrowRight':
      return arrows ? 'forward' : null;
    case 'f':
    case 'F':
      return 'fullscreen';
    case 'm':
    case 'M':
      return 'mute';
    default:
      return null;
  }
}

// How near the end a position counts as the end: a stream asked for there
// would hold nothing to play, and a player sitting there has finished.
export const endMarginMs = 1000;

// Whether positionMs is at the title's end (never for an unknown length).
export function atEnd(positionMs: number, durationMs: number, marginMs = endMarginMs): boolean {
  return durationMs > 0 && positionMs >= durationMs - marginMs;
}

// A step from positionMs, kept inside the title.
export function stepTo(positionMs: number, byMs: number, durationMs: number): number {
  const end = durationMs > 0 ? durationMs : Number.POSITIVE_INFINITY;
  return Math.max(0, Math.min(end, positionMs + byMs));
}

type AudioTrack = Decision['audioTracks'][number];


function layout(channels: number): string {
  if (channels === 1) return 'mono';
  if (channels === 2) return 'stereo';
  if (channels === 6) return '5.1';
  if (channels === 8) return '7.1';
  return channels > 0 ? `${channels} channels` : '';
}

// "English (stereo)", "Commentary (5.1)", else "Track 2": each item of the
// audio menu, numbered by its place so two alike stay apart.
export function audioNames(tracks: readonly Pick<AudioTrack, 'title' | 'language' | 'channels'>[]): string[] {
  const names = tracks.map((t, i) => {
    const base = t.title || languageName(t.language) || `Track ${i + 1}`;
    const l = layout(t.channels);
    return l ? `${base} (${l})` : base;
  });
  return names.map((n, i) => (names.indexOf(n) !== i || names.lastIndexOf(n) !== i ? `${n} · ${i + 1}` : n));
}

// The clock under the position bar: where the play is and what is left.
export function remainingMs(positionMs: number, durationMs: number): number {
  return Math.max(0, durationMs - positionMs);
}
