#!/usr/bin/env bash
# The small routes on the real server over loopback: GET /api/health and
# GET /api/server with wrk over CONNS keep-alive connections, once with the
# default logging (one request line each at info) and once at warn level
# (no request lines). Prints requests/s and the server's CPU a request
# (user + system over the requests answered) for each, and what the
# default level keeps of warn's speed: warn's CPU a request over the
# default's (steady on a loaded machine), beside the same ratio of
# requests/s (a wall-clock figure, as noisy as the machine). Targets: the
# CPU ratio at least 0.97; CPU a request under the 65–95 µs measured before.
#   bench/small_routes.sh [build-dir]     (default: build)
# Environment: DURATION (wrk seconds, default 10), THREADS (wrk, default 4),
# CONNS (default 64), ROUNDS (turns of the two levels, default 3; medians
# are printed), SERVER (a server program to measure instead of the
# build's, e.g. a saved one to compare with). Exits 1 when the ratio is
# missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
duration="${DURATION:-10}"
threads="${THREADS:-4}"
conns="${CONNS:-64}"
rounds="${ROUNDS:-3}"
command -v wrk >/dev/null || { echo "small_routes: wrk is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "small_routes: curl is not installed" >&2; exit 1; }
server="${SERVER:-$build/bin/vellumcast-server}"
[ -n "${SERVER:-}" ] || cmake --build "$build" --target vellumcast-server >/dev/null

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

# measure LEVEL ROUTE: prints "requests/s cpu_us_per_request"
measure() {
  local level="$1" route="$2" port data
  port="$(free_port)"
  data="$work/data-$level"
  mkdir -p "$data"
  VELLUMCAST_DATA_DIR="$data" VELLUMCAST_HOST=127.0.0.1 VELLUMCAST_PORT="$port" \
    VELLUMCAST_LOG_LEVEL="$level" "$server" serve >/dev/null 2>"$data/err.log" &
  pid=$!
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:$port$route" >/dev/null 2>&1 && break
    sleep 0.05
  done
  curl -fs "http://127.0.0.1:$port$route" >/dev/null || { echo "small_routes: no answer" >&2; cat "$data/err.log" >&2; exit 1; }
  sleep 2  # start-up work settles
  local t0 t1
  t0="$(ticks "$pid")"
  timeout $(( duration + 30 )) wrk -t"$threads" -c"$conns" -d"${duration}s" \
    "http://127.0.0.1:$port$route" >"$work/wrk"
  t1="$(ticks "$pid")"
  kill "$pid" && wait "$pid" 2>/dev/null || true
  pid=""
  local total rps
  total="$(awk '/requests in/ {print $1}' "$work/wrk")"
  rps="$(awk '/^Requests\/sec/ {print $2}' "$work/wrk")"
  awk -v r="$rps" -v n="$total" -v a="$t0" -v b="$t1" -v hz="$hz" \
    'BEGIN {printf "%s %.1f\n", r, (b - a) / hz * 1e6 / n}'
}

# The two levels take turns ROUNDS times and each side's medians count: a
# shared machine's load moves more between two runs than the log line
# costs.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
missed=0
for route in /api/health /api/server; do
  : >"$work/info" && : >"$work/warn"
  for _ in $(seq "$rounds"); do
    measure info "$route" >>"$work/info"
    measure warn "$route" >>"$work/warn"
  done
  info_rps="$(awk '{print $1}' "$work/info" | median)"
  info_cpu="$(awk '{print $2}' "$work/info" | median)"
  warn_rps="$(awk '{print $1}' "$work/warn" | median)"
  warn_cpu="$(awk '{print $2}' "$work/warn" | median)"
  ratio="$(awk -v a="$info_cpu" -v b="$warn_cpu" 'BEGIN {printf "%.3f", b / a}')"
  wall="$(awk -v a="$info_rps" -v b="$warn_rps" 'BEGIN {printf "%.3f", a / b}')"
  printf '%-12s default: %8.0f requests/s, %5.1f µs CPU a request; warn: %8.0f requests/s, %5.1f µs; default/warn %s by CPU (%s by requests/s)\n' \
    "$route" "$info_rps" "$info_cpu" "$warn_rps" "$warn_cpu" "$ratio" "$wall"
  awk -v r="$ratio" 'BEGIN {exit !(r >= 0.97)}' || { echo "  TARGET MISSED: default logging at least 0.97 of warn"; missed=1; }
done
exit "$missed"
