#!/usr/bin/env bash
# The keyframe index of a 2-hour file, made from one 720p minute looped with
# stream copy:
#   cues_ms         a Matroska file with its Cues, its start time known from the
#                   stored probe as a play knows it (≤ 50)
#   tables_ms       an MP4 from its sample tables, its start time known (≤ 50)
#   scan_ms         an MPEG-TS copy (no index of its own), found by a packet
#                   scan, warm (≤ 3000)
#   bare_ffprobe_ms the same packet listing by ffprobe alone (scan_ms within 10 % of it)
#   (scan and bare ffprobe: medians of five alternating runs)
#   bench/keyframes_bench.sh [build-dir]     (default: build)
# Environment: WORK (default a fresh temporary folder, removed at the end).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vc_keyframe_index -j4 >/dev/null
bin="$build/bench/vc_keyframe_index"

if [ -n "${WORK:-}" ]; then
  work="$WORK"
  mkdir -p "$work"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
if [ ! -s "$work/two_hours.mp4" ]; then
  echo "making a 2-hour 720p file from one minute" >&2
  ff -f lavfi -i testsrc2=size=1280x720:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -c:v libx264 -preset veryfast -b:v 2500k -g 48 -keyint_min 48 -sc_threshold 0 \
    -pix_fmt yuv420p -c:a aac -b:a 128k "$work/minute.mp4"
  ff -stream_loop 119 -i "$work/minute.mp4" -c copy "$work/two_hours.mkv"
  ff -i "$work/two_hours.mkv" -c copy "$work/two_hours.mp4"
fi
if [ ! -s "$work/two_hours.ts" ]; then
  ff -i "$work/two_hours.mkv" -c copy -f mpegts "$work/two_hours.tmp.ts"
  mv "$work/two_hours.tmp.ts" "$work/two_hours.ts"
fi
ls -l "$work"/two_hours.* >&2

cat "$work"/two_hours.* >/dev/null  # warm the page cache
# Five rounds, the scan and bare ffprobe taking turns, so a burst of load
# elsewhere on the machine falls on both alike; medians are reported.
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
cues="$("$bin" ffprobe "$work/two_hours.mkv" 0 | awk '$1 == "index_ms" {print $2}')"
tables="$("$bin" ffprobe "$work/two_hours.mp4" 0 | awk '$1 == "index_ms" {print $2}')"
scans=() bares=()
for _ in 1 2 3 4 5; do
  scans+=("$("$bin" ffprobe "$work/two_hours.ts" | awk '$1 == "index_ms" {print $2}')")
  t0=$(date +%s%N)
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags:format=start_time -of csv \
    "$work/two_hours.ts" >/dev/null
  bares+=($(( ($(date +%s%N) - t0) / 1000000 )))
done
scan="$(printf '%s\n' "${scans[@]}" | median)"
bare="$(printf '%s\n' "${bares[@]}" | median)"
echo "cues_ms $cues"
echo "tables_ms $tables"
echo "scan_ms $scan (runs: ${scans[*]})"
echo "bare_ffprobe_ms $bare (runs: ${bares[*]})"
