#!/usr/bin/env bash
# Playback start and throughput with the real manager and FFmpeg:
#   transcode_first_segment_ms  median of 5 starts, 1080p to a client capped at 1280x720 (≤ 1500)
#   remux_first_segment_ms      a client that cannot play mkv (≤ 300)
#   seek_first_segment_ms       the slower of a transcode and a remux start at 50:00 of an hour (≤ 1000)
#   vod_remux_first_segment_ms  median of 5 VOD starts to segment 0, copying the video (≤ 300)
#   vod_transcode_far_seek_ms   median of 5 VOD plays of the hour at 720p, each asked for the
#                               segment at 50:00, 40:00, … 10:00 (≤ 1000)
#   concurrent_min_speed        four 1080p transcodes at once, each watched to its end;
#                               the slowest one's media time over wall time (≥ 1.0)
#   bench/playback_bench.sh [build-dir]     (default: build)
# Environment: WORK (default a fresh temporary folder, removed at the end)
# holds media/ (made on first use and reused) and transcode/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vc_playback_start -j4 >/dev/null
bin="$build/bench/vc_playback_start"

if [ -n "${WORK:-}" ]; then
  work="$WORK"
  mkdir -p "$work"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
media="$work/media"
mkdir -p "$media" "$work/transcode"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
if [ ! -s "$media/movie.mkv" ]; then
  echo "making a 60 s 1080p24 clip at about 12 Mb/s" >&2
  ff -f lavfi -i testsrc2=size=1920x1080:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -c:v libx264 -preset veryfast -b:v 12M -maxrate 12M -bufsize 24M -g 48 -keyint_min 48 \
    -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "$media/movie.mkv.tmp.mkv"
  mv "$media/movie.mkv.tmp.mkv" "$media/movie.mkv"
fi
if [ ! -s "$media/hour.mkv" ]; then
  echo "making a 60-minute file from a 2 Mb/s minute" >&2
  ff -f lavfi -i testsrc2=size=1920x1080:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -c:v libx264 -preset veryfast -b:v 2M -maxrate 2M -bufsize 4M -g 48 -keyint_min 48 \
    -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "$media/minute.mkv"
  list="$media/minutes.txt"
  : > "$list"
  for _ in $(seq 60); do echo "file 'minute.mkv'" >> "$list"; done
  ff -f concat -safe 0 -i "$list" -c copy "$media/hour.mkv.tmp.mkv"
  mv "$media/hour.mkv.tmp.mkv" "$media/hour.mkv"
  rm -f "$media/minute.mkv" "$list"
fi

"$bin" "$media" "$work/transcode"

left="$(find "$work/transcode/vellumcast-sessions" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
children="$(pgrep -P $$ -x ffmpeg | wc -l || true)"
echo "sessions_left $left"
echo "ffmpeg_children_left $children"
[ "$left" -eq 0 ]
