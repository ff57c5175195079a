#!/usr/bin/env bash
# Start-up cost of the server: the time from exec to the port answering
# /api/server on an empty data folder (cold start: the database made, its
# keys written), beside a start on the folder that run left (warm start: the
# same work without making anything), and the resident memory once it
# answers. Goals: a cold start's median at most 120 ms, memory under 30 MB.
#   bench/startup_bench.sh [build-dir]     (default: build)
# Environment: RUNS (default 9), SERVER (a server program instead of the
# build's, e.g. an older build's, to measure side by side).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
runs="${RUNS:-9}"
command -v curl >/dev/null || { echo "startup_bench: curl is not installed" >&2; exit 1; }
if [ -z "${SERVER:-}${VC_BENCH_NO_BUILD:-}" ]; then cmake --build "$build" --target vellumcast-server >/dev/null; fi
bin="${SERVER:-$build/bin/vellumcast-server}"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One start on data folder $1: prints the milliseconds to the first answer
# and the resident kilobytes then.
start_once() {
  local data="$1" log="$1.log" port start_ns end_ns rss_kb
  port="$(free_port)"
  start_ns="$(date +%s%N)"
  VELLUMCAST_DATA_DIR="$data" VELLUMCAST_PORT="$port" VELLUMCAST_HOST=127.0.0.1 \
    "$bin" serve >>"$log" 2>&1 &
  pid=$!
  # Poll the port: curl's own connect retries would add their back-off.
  for _ in $(seq 10000); do
    if curl -fs -o /dev/null "http://127.0.0.1:$port/api/server"; then break; fi
    kill -0 "$pid" 2>/dev/null || { echo "startup_bench: server exited:" >&2; cat "$log" >&2; exit 1; }
  done
  end_ns="$(date +%s%N)"
  rss_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
  kill -TERM "$pid"; wait "$pid" || true; pid=""
  echo "$(( (end_ns - start_ns) / 1000000 )) $rss_kb"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

cold=(); warm=(); worst_rss=0
for i in $(seq "$runs"); do
  read -r c rss < <(start_once "$work/data-$i")
  [ "$rss" -gt "$worst_rss" ] && worst_rss="$rss"
  read -r w rss < <(start_once "$work/data-$i")
  [ "$rss" -gt "$worst_rss" ] && worst_rss="$rss"
  cold+=("$c"); warm+=("$w")
  echo "run $i: cold ${c} ms, warm ${w} ms"
done
cold_median="$(printf '%s\n' "${cold[@]}" | median)"
warm_median="$(printf '%s\n' "${warm[@]}" | median)"
echo "cold start (empty data folder): median ${cold_median} ms (goal <= 120 ms)"
echo "warm start (reference):         median ${warm_median} ms"
echo "resident memory after start: worst $(( worst_rss / 1024 )) MB (goal < 30 MB)"
