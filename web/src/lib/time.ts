// Formats a position in milliseconds as a clock: "0:08", "12:05", "1:02:03".
export function formatClock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, '0');
  if (h > 0) return `${h}:${String(m).padStart(2, '0')}:${ss}`;
  return `${m}:${ss}`;
}

// A runtime in minutes as people say it: "1 h 57 min", "45 min".
export function formatRuntime(minutes: number): string {
  if (!minutes || minutes <= 0) return '';
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h === 0) return `${m} min`;
  return m === 0 ? `${h} h` : `${h} h ${m} min`;
}

// Where a title resumes: its stored position, once that is past the few
// seconds the server's play start steps back on a resume (at or under them
// its resume point is 0, so there is nothing to resume yet); never for a
// finished title.
export const resumeLeadMs = 5000;
export function resumePoint(watch: { positionMs: number; completed: boolean } | null | undefined): number {
  if (!watch || watch.completed || watch.positionMs <= resumeLeadMs) return 0;
  return watch.positionMs;
}

// A moment as a local date and time: "1 Jan 2027, 10:46".
export function formatWhen(iso: string | null | undefined): string {
  if (!iso) return '';
  const t = new Date(iso);
  return Number.isNaN(t.getTime()) ? '' : t.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
}

// A time of day as the rest of the client shows one, in the browser's
// locale and time zone: "9:30 PM" where the locale counts to 12.
export function formatTimeOfDay(t: string | number | Date, locale?: string): string {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleTimeString(locale ?? [], { hour: 'numeric', minute: '2-digit' });
}
