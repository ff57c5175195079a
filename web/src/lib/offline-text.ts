// The pure pieces of offline downloads: sizes and quality labels, the space
// check, the URIs a playlist lists and how a stored file is named.

export function formatBytes(n: number): string {
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e6) return `${Math.round(n / 1e6)} MB`;
  if (n >= 1e3) return `${Math.round(n / 1e3)} kB`;
  return `${n} B`;
}

export interface QualityLike {
  quality: string;
  sizeBytes: number;
  sizeEstimated: boolean;
}

// "Original (1.2 GB)", "720p (about 640 MB)".
export function qualityLabel(q: QualityLike): string {
  const name = q.quality === 'original' ? 'Original' : `${q.quality}p`;
  const size = formatBytes(q.sizeBytes);
  return `${name} (${q.sizeEstimated ? `about ${size}` : size})`;
}

// The qualities worth offering: the original, and each lower step that
// really is lower than the original's picture. A step at or above it would
// give back the same picture under a bigger name (1080p of a 360p file).
export function offeredQualities<T extends { quality: string; video?: { height?: number } }>(qualities: T[]): T[] {
  const source = qualities.find((q) => q.quality === 'original')?.video?.height;
  if (!source) return qualities;
  return qualities.filter((q) => q.quality === 'original' || !(Number(q.quality) >= source));
}

// Whether a download of `need` bytes fits with a tenth to spare; the
// sentence to show when it does not.
export function spaceProblem(need: number, free: number | null): string {
  if (free === null) return '';
  if (need * 1.1 <= free) return '';
  return `Not enough space in this browser: this download needs about ${formatBytes(need)} and ${formatBytes(Math.max(0, free))} is free`;
}

// The URIs a playlist lists, in order: every line that is not a tag, and
// every URI="…" attribute of a tag.
export function playlistURIs(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    if (line.startsWith('#')) {
      for (const m of line.matchAll(/URI="([^"]*)"/g)) out.push(m[1]);
      continue;
    }
    out.push(line);
  }
  return out;
}

// The last path element of a URI, without its query: what the copy is
// stored as. Only the names the server's download sessions use pass.
export function storedName(uri: string): string | null {
  const path = uri.split('?')[0];
  const name = path.slice(path.lastIndexOf('/') + 1);
  return /^(master\.m3u8|video\.m3u8|audio\.m3u8|init\.mp4|audio-init\.mp4|[va]\d{5}\.m4s|sub-[sxd]\d+\.m3u8|sub-[sxd]\d+-\d{5}\.vtt)$/.test(name)
    ? name
    : null;
}

// A playlist with each stored URI replaced by what `to` gives for its name.
export function rewritePlaylist(text: string, to: (name: string) => string | undefined): string {
  const swap = (uri: string) => {
    const name = storedName(uri);
    const next = name ? to(name) : undefined;
    return next ?? uri;
  };
  return text
    .split('\n')
    .map((raw) => {
      const line = raw.trim();
      if (line === '') return raw;
      if (line.startsWith('#')) return line.replace(/URI="([^"]*)"/g, (_, u: string) => `URI="${swap(u)}"`);
      return swap(line);
    })
    .join('\n');
}

// Seconds to wait from a Retry-After header; `fallback` when it says nothing.
export function retryAfterMs(header: string | null, fallback = 5000): number {
  const n = Number(header);
  return Number.isFinite(n) && n >= 0 && header !== null && header !== '' ? n * 1000 : fallback;
}
