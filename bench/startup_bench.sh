#!/usr/bin/env bash
# Start-up cost of the server on an empty data directory: the time from exec
# to the port answering /api/server, and the resident memory once it answers.
# Targets: under 300 ms and under 30 MB.
#   bench/startup_bench.sh [build-dir]     (default: build)
# Environment: RUNS (default 5).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
runs="${RUNS:-5}"
command -v curl >/dev/null || { echo "startup_bench: curl is not installed" >&2; exit 1; }
cmake --build "$build" --target vellumcast-server >/dev/null
bin="$build/bin/vellumcast-server"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

best_ms=""; worst_ms=0; total_ms=0; worst_rss=0
for i in $(seq "$runs"); do
  data="$work/data-$i"
  port="$(free_port)"
  start_ns="$(date +%s%N)"
  VELLUMCAST_DATA_DIR="$data" VELLUMCAST_PORT="$port" VELLUMCAST_HOST=127.0.0.1 \
    "$bin" serve >"$work/log-$i" 2>&1 &
  pid=$!
  # Poll the port: curl's own connect retries would add their back-off.
  for _ in $(seq 10000); do
    if curl -fs -o /dev/null "http://127.0.0.1:$port/api/server"; then break; fi
    kill -0 "$pid" 2>/dev/null || { echo "startup_bench: server exited:" >&2; cat "$work/log-$i" >&2; exit 1; }
  done
  end_ns="$(date +%s%N)"
  ms=$(( (end_ns - start_ns) / 1000000 ))
  rss_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
  kill -TERM "$pid"; wait "$pid" || true; pid=""
  total_ms=$(( total_ms + ms ))
  [ -z "$best_ms" ] || [ "$ms" -lt "$best_ms" ] && best_ms="$ms"
  [ "$ms" -gt "$worst_ms" ] && worst_ms="$ms"
  [ "$rss_kb" -gt "$worst_rss" ] && worst_rss="$rss_kb"
  echo "run $i: ${ms} ms to answer, RSS $(( rss_kb / 1024 )) MB"
done
echo "start-up: best ${best_ms} ms, mean $(( total_ms / runs )) ms, worst ${worst_ms} ms (target < 300 ms)"
echo "resident memory after start: worst $(( worst_rss / 1024 )) MB (target < 30 MB)"
