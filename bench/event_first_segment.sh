#!/usr/bin/env bash
# The first segment of event plays against FFmpeg alone on the same command
# line (vc_event_first_segment, medians of the rounds, each play started
# again after a warm-up round, as a person starts a film again):
#   event_remux_first_segment_ms             a 1080p H.264 and AAC Matroska film
#                                            copied for a client that cannot
#                                            take the container, from 0
#   ffmpeg_alone_remux_first_segment_ms      FFmpeg alone on that play's first
#                                            run's arguments, until it lists a
#                                            segment
#   event_transcode_first_segment_ms         a 1080p HEVC 10-bit and AC-3
#                                            Matroska film converted for a
#                                            client that takes H.264 and AAC
#   ffmpeg_alone_transcode_first_segment_ms  FFmpeg alone on its first run's
#                                            arguments
#   event_resume_first_segment_ms            the converted film from a place
#                                            between two keyframes that no
#                                            round asked before (a resume)
#   bench/event_first_segment.sh [build-dir] [rounds]     (defaults: build, 5)
# Environment: WORK (default a fresh temporary folder, removed at the end)
# holds media/ (made on first use and reused).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
rounds="${2:-5}"
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vc_event_first_segment -j2 >/dev/null
bin="$build/bench/vc_event_first_segment"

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
# A film's GOPs: a keyframe every 4 s at 24 frames a second, B-frames.
if [ ! -s "$media/remux.mkv" ]; then
  echo "making a 60 s 1080p24 H.264 and AAC film" >&2
  ff -f lavfi -i testsrc2=size=1920x1080:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -c:v libx264 -preset veryfast -b:v 8M -g 96 -keyint_min 96 -sc_threshold 0 \
    -pix_fmt yuv420p -c:a aac -b:a 128k "$media/remux.tmp.mkv"
  mv "$media/remux.tmp.mkv" "$media/remux.mkv"
fi
if [ ! -s "$media/converted.mkv" ]; then
  echo "making a 60 s 1080p24 HEVC 10-bit and AC-3 film" >&2
  ff -f lavfi -i testsrc2=size=1920x1080:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -c:v libx265 -preset ultrafast -x265-params keyint=96:min-keyint=96:scenecut=0:log-level=error \
    -pix_fmt yuv420p10le -c:a ac3 -b:a 384k "$media/converted.tmp.mkv"
  mv "$media/converted.tmp.mkv" "$media/converted.mkv"
fi

"$bin" "$media/remux.mkv" "$media/converted.mkv" "$work/transcode" "$rounds"

left="$(find "$work/transcode/vellumcast-sessions" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
echo "sessions_left $left"
[ "$left" -eq 0 ]
