import { describe, expect, it } from 'vitest';
import { atEnd, audioNames, keyAction, remainingMs, stepTo } from '../../src/lib/player_controls';

describe('keyAction', () => {
  it.each([
    [' ', 'other', 'toggle'],
    [' ', 'button', null], // Space presses the focused button
    ['k', 'button', 'toggle'],
    ['K', 'other', 'toggle'],
    ['j', 'other', 'back'],
    ['l', 'slider', 'forward'],
    ['ArrowLeft', 'other', 'back'],
    ['ArrowRight', 'button', 'forward'],
    ['ArrowRight', 'slider', null], // the slider moves itself
    ['ArrowLeft', 'menu', null], // a menu keeps its arrows
    ['f', 'other', 'fullscreen'],
    ['m', 'button', 'mute'],
    ['Escape', 'button', 'close'],
    ['Escape', 'menu', null], // closes the menu first
    ['m', 'text', null], // typing in a field
    ['Escape', 'text', 'close'],
    ['x', 'other', null],
  ] as const)('%j in %s → %s', (key, target, want) => expect(keyAction({ key }, target)).toBe(want));
  it('leaves shortcuts with modifiers to the browser', () => {
    expect(keyAction({ key: 'f', ctrlKey: true }, 'other')).toBeNull();
    expect(keyAction({ key: 'l', metaKey: true }, 'other')).toBeNull();
  });
});

describe('steps and clock', () => {
  it.each([
    [5000, -10_000, 60_000, 0],
    [20_000, 30_000, 40_000, 40_000],
    [20_000, 30_000, 0, 50_000], // length unknown yet
    [20_000, -10_000, 60_000, 10_000],
  ])('from %d by %d in %d → %d', (at, by, length, want) => expect(stepTo(at, by, length)).toBe(want));
  it('counts the time left, never below 0', () => {
    expect(remainingMs(15_000, 40_000)).toBe(25_000);
    expect(remainingMs(45_000, 40_000)).toBe(0);
  });
});

describe('audioNames', () => {
  it('names tracks by title, else language, with their layout, and tells alike ones apart', () => {
    expect(
      audioNames([
        { title: '', language: 'eng', channels: 2 },
        { title: 'Commentary', language: 'eng', channels: 6 },
        { title: '', language: 'fre', channels: 1 },
        { title: '', language: 'und', channels: 0 },
        { title: '', language: 'eng', channels: 2 },
      ]),
    ).toEqual(['English (stereo) · 1', 'Commentary (5.1)', 'French (mono)', 'Track 4', 'English (stereo) · 5']);
  });
});

describe('atEnd', () => {
  it.each([
    ['well before the end', 50_000, 90_000, false],
    ['inside the last second', 89_100, 90_000, true],
    ['exactly the end', 90_000, 90_000, true],
    ['a step past the end, clamped', 90_000, 90_000, true],
    ['an unknown length', 1e9, 0, false],
  ] as const)('%s', (_, at, duration, want) => {
    expect(atEnd(at, duration)).toBe(want);
  });
});
