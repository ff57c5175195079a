// Skip segments in the player: which one the position is in, where a skip
// lands, and what the button and the notice say.
export type SkipMode = 'none' | 'ask' | 'auto' | 'auto-delay';

export interface SkipSegment {
  id: number;
  kind: string;
  startMs: number;
  endMs?: number; // absent or 0: to the end of the file
}

const names: Record<string, string> = {
  intro: 'intro',
  recap: 'recap',
  credits: 'credits',
  preview: 'preview',
  commercial: 'ad',
};

export const skipLabel = (kind: string) => `Skip ${names[kind] ?? 'segment'}`;
export const skippedText = (kind: string) => `Skipped ${names[kind] ?? 'segment'}`;

// How long "auto-delay" waits before it skips.
export const autoDelaySeconds = 3;

// Where a segment ends in the file: its end, or the file's end without one.
export function segmentEnd(s: SkipSegment, durationMs: number): number {
  return s.endMs && s.endMs > 0 ? s.endMs : durationMs;
}

// The segment the position lies in (the first by start), if any.
export function currentSegment(segments: readonly SkipSegment[], positionMs: number, durationMs: number): SkipSegment | null {
  for (const s of segments) {
    const end = segmentEnd(s, durationMs);
    if (positionMs >= s.startMs && end > s.startMs && positionMs < end) return s;
  }
  return null;
}

// The skip mode of a kind; the server's defaults while preferences load.
export function modeOf(modes: Partial<Record<string, string>>, kind: string): SkipMode {
  const m = modes[kind] ?? (kind === 'preview' ? 'none' : 'ask');
  return m === 'none' || m === 'auto' || m === 'auto-delay' ? m : 'ask';
}
