#!/usr/bin/env bash
# A converted seek inside a VOD play against FFmpeg alone with the seek
# run's own arguments (vc_vod_seek, medians of the rounds):
#   vod_converted_seek_45m_ms   the segment at 45:00 of a 60-minute 1080p file,
#                               converted to 720p, asked a moment into a play
#                               started at 0, until its whole body (≤ 850)
#   ffmpeg_alone_45m_ms         FFmpeg alone from 45:00, until it lists its first piece
#   seek_over_ffmpeg            the two's ratio, round by round
#   seek_run_started_ms         of the seek: the old run stopped, a slot, FFmpeg started
#   seek_piece_written_ms       of the seek: FFmpeg closed the piece the segment needs
#   seek_served_after_piece_ms  of the seek: from that piece to the body in hand
#   bench/vod_seek_bench.sh [build-dir] [rounds]     (defaults: build, 5)
# The 60-minute file (a 2 Mb/s lavfi minute, 60 times over) is made in a
# temporary folder and removed at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
rounds="${2:-5}"
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vc_vod_seek -j2 >/dev/null
bin="$build/bench/vc_vod_seek"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/transcode"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
echo "making a 60-minute file from a 2 Mb/s minute" >&2
ff -f lavfi -i testsrc2=size=1920x1080:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 60 -c:v libx264 -preset veryfast -b:v 2M -maxrate 2M -bufsize 4M -g 48 -keyint_min 48 \
  -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "$work/minute.mkv"
for _ in $(seq 60); do echo "file 'minute.mkv'"; done > "$work/minutes.txt"
ff -f concat -safe 0 -i "$work/minutes.txt" -c copy "$work/hour.mkv"
rm -f "$work/minute.mkv" "$work/minutes.txt"

"$bin" "$work/hour.mkv" "$work/transcode" "$rounds"

left="$(find "$work/transcode/vellumcast-sessions" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
echo "sessions_left $left"
[ "$left" -eq 0 ]
