#!/usr/bin/env bash
# Fuzzes the packager's file readers with libFuzzer (ASan and UBSan on):
#   mp4  the MP4 sample-table reader: the movie walk, the open checks and
#        the fragments of every keyframe, seeded from short FFmpeg files
#        (H.264 with and without B-frames, HEVC, AAC, AC-3, moov first and
#        last, .mov).
#   mkv  the Matroska frame reader: the head, the open checks, the probe
#        and the fragments of every cue, seeded from short FFmpeg files
#        (H.264 with and without B-frames, AAC, AC-3, Cues last and first).
# Each target runs FUZZ_SECONDS (default 600) with -rss_limit_mb=2048 and a
# 2 s limit per input; the script prints executions per second and coverage
# and exits non-zero on any crash, leak, time-out or overrun (the findings
# stay in WORK/<target>/findings). Not part of CI.
#   bench/fuzz_readers.sh
# Environment: FUZZ_SECONDS, WORK (default a fresh temporary folder).
# Needs clang-19 and libclang-rt-19-dev (Debian 12); they are installed
# through apt when missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-600}"

if ! command -v clang++-19 >/dev/null || ! dpkg -s libclang-rt-19-dev >/dev/null 2>&1; then
  echo "installing clang-19 and libclang-rt-19-dev" >&2
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y clang-19 libclang-rt-19-dev >/dev/null ||
    { $sudo_cmd apt-get update >/dev/null && $sudo_cmd apt-get install -y clang-19 libclang-rt-19-dev >/dev/null; }
fi

if [ -n "${WORK:-}" ]; then
  work="$WORK"
  mkdir -p "$work"
else
  work="$(mktemp -d)"
fi
echo "work folder: $work" >&2

srv="$root/server"
common=(base/io.cpp base/error.cpp base/path.cpp base/text.cpp winpath/winpath.cpp growing/shared.cpp
  playback/container/fmp4.cpp playback/container/layout.cpp)
build_target() {
  local name="$1" main="$2"
  shift 2
  local out="$work/$name/fuzz"
  mkdir -p "$work/$name"
  if [ ! -x "$out" ] || [ -n "$(find "$srv" "$root/bench/fuzz" -name '*.cpp' -newer "$out" -o -name '*.h' -newer "$out" | head -1)" ]; then
    echo "building the $name target" >&2
    (cd "$srv" && clang++-19 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined \
      -fno-sanitize-recover=undefined -I. "$main" "$@" "${common[@]}" -lfmt -o "$out")
  fi
}

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
seed_mp4() {
  local dir="$work/mp4/seeds"
  mkdir -p "$dir"
  [ -n "$(ls -A "$dir")" ] && return
  local src=(-f lavfi -i testsrc2=size=64x36:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2)
  ff "${src[@]}" -c:v libx264 -preset veryfast -bf 2 -g 12 -c:a aac "$dir/bframes.mp4"
  ff "${src[@]}" -c:v libx264 -preset ultrafast -bf 0 -g 12 -c:a ac3 -movflags +faststart "$dir/first.mp4"
  ff "${src[@]}" -c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 -c:a aac "$dir/hevc.mov"
  ff -f lavfi -i testsrc2=size=64x36:rate=25 -t 1 -c:v libx264 -preset ultrafast "$dir/silent.mp4"
}

seed_mkv() {
  local dir="$work/mkv/seeds"
  mkdir -p "$dir"
  [ -n "$(ls -A "$dir")" ] && return
  local src=(-f lavfi -i testsrc2=size=64x36:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2)
  ff "${src[@]}" -c:v libx264 -preset veryfast -bf 2 -g 12 -c:a aac "$dir/bframes.mkv"
  ff "${src[@]}" -c:v libx264 -preset ultrafast -bf 0 -g 12 -c:a ac3 -reserve_index_space 2048 "$dir/first.mkv"
  ff -f lavfi -i testsrc2=size=64x36:rate=25 -t 1 -c:v libx264 -preset ultrafast "$dir/silent.mkv"
}

run_target() {
  local name="$1"
  local dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/findings"
  echo "fuzzing $name for $seconds s" >&2
  set +e
  "$dir/fuzz" "$dir/corpus" "$dir/seeds" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=2 \
    -artifact_prefix="$dir/findings/" -print_final_stats=1 >"$dir/log" 2>&1
  local rc=$?
  set -e
  grep -E "^stat::number_of_executed_units|^stat::average_exec_per_sec|cov:" "$dir/log" | tail -3
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$dir/findings")" ]; then
    echo "$name: finding (exit $rc); see $dir/log and $dir/findings" >&2
    return 1
  fi
  echo "$name: no finding" >&2
}

build_target mp4 "$root/bench/fuzz/mp4_reader_fuzz.cpp" playback/container/mp4_reader.cpp
build_target mkv "$root/bench/fuzz/mkv_reader_fuzz.cpp" playback/container/mkv_reader.cpp \
  playback/container/mkv_head.cpp
seed_mp4
seed_mkv
found=0
run_target mp4 || found=1
run_target mkv || found=1
exit "$found"
