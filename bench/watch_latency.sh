#!/usr/bin/env bash
# How soon a clip copied into a watched movies folder is catalogued: seconds
# from the end of the copy to its row having a probe record. Target: at most
# 20 s (expect about scan.stable_for + 0.5 s: the watcher's quiet time lies
# inside the stability wait).
#   bench/watch_latency.sh [build-dir]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
for tool in ffmpeg sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "watch_latency: $tool is not installed" >&2; exit 1; }
done
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vellumcast-server >/dev/null
bin="$build/bin/vellumcast-server"

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/films/Seed (2000)" "$work/staging"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=320x180:rate=24 -f lavfi -i sine -t 5 \
  -c:v libx264 -c:a aac "$work/staging/Iron.Coast.1999.1080p.BluRay.x264-GRP.mkv"
cp "$work/staging/Iron.Coast.1999.1080p.BluRay.x264-GRP.mkv" "$work/films/Seed (2000)/Seed.2000.mkv"
touch -d '-1 hour' "$work/films/Seed (2000)/Seed.2000.mkv"

VELLUMCAST_DATA_DIR="$work/data" VELLUMCAST_PORT="$port" VELLUMCAST_HOST=127.0.0.1 \
  VELLUMCAST_MOVIES_PATH="$work/films" "$bin" serve >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  grep -q 'scan finished' "$work/log" && break
  sleep 0.1
done
grep -q 'scan finished' "$work/log" || { echo "watch_latency: the first scan never finished" >&2; exit 1; }

mkdir -p "$work/films/Iron Coast (1999)"
cp "$work/staging/Iron.Coast.1999.1080p.BluRay.x264-GRP.mkv" "$work/films/Iron Coast (1999)/"
copied_ns="$(date +%s%N)"
db="$work/data/vellumcast.db"
for _ in $(seq 600); do
  n="$(sqlite3 "$db" "SELECT count(*) FROM media_files WHERE path LIKE '%Iron.Coast%' AND probe IS NOT NULL" 2>/dev/null || echo 0)"
  if [ "$n" = "1" ]; then
    done_ns="$(date +%s%N)"
    secs="$(python3 -c "print(f'{($done_ns - $copied_ns) / 1e9:.2f}')")"
    echo "watch latency: ${secs} s (target <= 20 s)"
    python3 -c "import sys; sys.exit(0 if $secs <= 20 else 1)"
    exit $?
  fi
  sleep 0.1
done
echo "watch_latency: the copied clip was not catalogued within 60 s" >&2
exit 1
