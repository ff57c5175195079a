// Subtitles found online and a track's timing: what a result's badges say,
// the allowance line, the timing steps and moving a text track's cues.
import type { Schemas } from './api.svelte';

export type SubtitleSearch = Schemas['SubtitleSearch'];
export type OnlineSubtitle = Schemas['OnlineSubtitle'];
export type SubtitleQuota = Schemas['SubtitleQuota'];

// The badges of a result, in the order the dialog shows them.
export function resultBadges(r: Pick<OnlineSubtitle, 'hashMatch' | 'hearingImpaired' | 'forced' | 'trusted' | 'aiTranslated'>): string[] {
  const out: string[] = [];
  if (r.hashMatch) out.push('Exact match');
  if (r.hearingImpaired) out.push('Hearing impaired');
  if (r.forced) out.push('Forced');
  if (r.trusted) out.push('Trusted');
  if (r.aiTranslated) out.push('AI translated');
  return out;
}

// "12 downloads left today" and when they come back, in UTC as the
// provider counts them; nothing while the allowance is unknown.
export function quotaText(q: SubtitleQuota): string {
  if (q.remaining < 0) return q.signedIn ? '' : "Downloads count against this server's address.";
  const left = q.remaining === 1 ? '1 download left today' : `${q.remaining} downloads left today`;
  if (q.remaining > 0 || !q.resetAt) return `${left}.`;
  const at = new Date(q.resetAt);
  if (Number.isNaN(at.getTime())) return `${left}.`;
  const hh = String(at.getUTCHours()).padStart(2, '0');
  const mm = String(at.getUTCMinutes()).padStart(2, '0');
  return `${left}; they resume at ${hh}:${mm} UTC.`;
}

// The languages field as the route takes it: "en, pt-BR" → "en,pt-br".
export function languagesQuery(text: string): string {
  return text
    .split(',')
    .map((s) => s.trim().toLowerCase())
    .filter(Boolean)
    .join(',');
}

export const timingStepMs = 250;
// The route's bounds.
export const timingLimitMs = 60_000;

export function clampTiming(ms: number): number {
  if (!Number.isFinite(ms)) return 0;
  return Math.max(-timingLimitMs, Math.min(timingLimitMs, Math.round(ms)));
}

// What a track's own file is moved by in the browser: its timing, unless
// the server has already drawn it in with the timing.
export function cueShiftMs(t: Pick<Schemas['SubtitleTrack'], 'timingMs' | 'timingApplied'> | undefined): number {
  if (!t || t.timingApplied) return 0;
  return t.timingMs ?? 0;
}

// Moves each cue of a text track to its first-seen time plus shiftMs. The
// first-seen times are kept in `originals`, so moving again starts from the
// file's own times, never from a moved one.
export interface CueLike {
  startTime: number;
  endTime: number;
}

export function shiftCues(cues: Iterable<CueLike>, shiftMs: number, originals: WeakMap<CueLike, [number, number]>): void {
  const by = shiftMs / 1000;
  for (const c of cues) {
    let o = originals.get(c);
    if (!o) {
      o = [c.startTime, c.endTime];
      originals.set(c, o);
    }
    // A cue moved before the start would never show; it keeps its length.
    const start = Math.max(0, o[0] + by);
    c.startTime = start;
    c.endTime = start + (o[1] - o[0]);
  }
}
