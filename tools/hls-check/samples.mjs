// Prints, as one JSON document, the sample table a standard MP4 parser reads
// from an init segment followed by its media segments, all named on the
// command line in play order:
//   {"tracks": [{"id", "timescale", "codec", "media_time", "empty_us", "samples": [
//     {"segment", "dts", "cts", "duration", "size", "sync", "dts_us", "cts_us"}]}]}
// "media_time" (track ticks) is where the init's edit list starts the
// track's media and "empty_us" how long its empty edits before that last:
// a sample is presented at cts - media_time + empty_us.
// "segment" is the index, among the media segments, of the file that holds
// the sample's fragment. Times are in the track's timescale, and in µs
// rounded to the nearest. Any parse error, a file the parser leaves
// unread, or a sample whose bytes lie outside its file exits non-zero.
import { readFileSync } from "node:fs";
import { createFile, Log, MP4BoxBuffer } from "mp4box";

const files = process.argv.slice(2);
if (files.length < 2) {
  process.stderr.write("usage: samples.mjs init.mp4 segment.m4s...\n");
  process.exit(2);
}

Log.setLogLevel(Log.error);
const errors = [];
const mp4 = createFile();
mp4.onError = (module, message) => errors.push(`${module}: ${message}`);

const segmentOf = new Map(); // track id -> segment index of each sample
const ends = []; // where each file ends in the concatenation
let at = 0;
for (const [index, file] of files.entries()) {
  const bytes = readFileSync(file);
  const buf = MP4BoxBuffer.fromArrayBuffer(
    bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength),
    at,
  );
  const next = mp4.appendBuffer(buf, index === files.length - 1);
  at += bytes.byteLength;
  ends.push(at);
  if (next !== undefined && next < at) {
    errors.push(`${file}: the parser stopped at byte ${next} of the play, before the file's end`);
  }
  if (index === 0) continue;
  for (const track of mp4.getInfo().tracks) {
    const seen = segmentOf.get(track.id) ?? [];
    const count = mp4.getTrackSamplesInfo(track.id).length;
    while (seen.length < count) seen.push(index - 1);
    segmentOf.set(track.id, seen);
  }
}
mp4.flush();

const info = mp4.getInfo();
if (!info || !info.tracks || info.tracks.length === 0) errors.push("no track was read");
const us = (t, scale) => Math.round((t * 1e6) / scale);
const tracks = [];
for (const track of info?.tracks ?? []) {
  const read = mp4.getTrackSamplesInfo(track.id);
  if (read.length === 0) errors.push(`track ${track.id}: no sample was read`);
  const samples = read.map((s, i) => {
    const segment = segmentOf.get(track.id)?.[i] ?? -1;
    // The bytes of a sample lie inside the file of its fragment.
    const start = ends[segment];
    const end = ends[segment + 1];
    if (segment < 0 || s.offset < start || s.offset + s.size > end) {
      errors.push(`track ${track.id} sample ${i}: its bytes lie outside its segment`);
    }
    return {
      segment,
      dts: s.dts,
      cts: s.cts,
      duration: s.duration,
      size: s.size,
      sync: s.is_sync,
      dts_us: us(s.dts, s.timescale),
      cts_us: us(s.cts, s.timescale),
    };
  });
  // The edit list as it stands in the init; the parser itself ignores it.
  const trak = mp4.moov.traks.find((t) => t.tkhd.track_id === track.id);
  let mediaTime = 0;
  let empty = 0;
  const movieScale = mp4.moov.mvhd.timescale;
  for (const e of trak?.edts?.elst?.entries ?? []) {
    if (e.media_time === -1) {
      empty += e.segment_duration;
      continue;
    }
    mediaTime = e.media_time;
    break;
  }
  tracks.push({
    id: track.id,
    timescale: track.timescale,
    codec: track.codec,
    media_time: mediaTime,
    empty_us: us(empty, movieScale),
    samples,
  });
}
if (errors.length) {
  const shown = errors.slice(0, 10);
  if (errors.length > shown.length) shown.push(`… and ${errors.length - shown.length} more`);
  process.stderr.write(shown.join("\n") + "\n");
  process.exit(1);
}
process.stdout.write(JSON.stringify({ tracks }));
