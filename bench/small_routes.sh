#!/usr/bin/env bash
# The small routes on the real server over loopback: GET /api/health and
# GET /api/server with wrk over CONNS keep-alive connections, shared by two
# servers running side by side: one with the default logging (one request
# line each at info), one at warn level (no request lines). Prints
# requests/s and the server's CPU a request (user + system over the
# requests answered) for each, and what the default level keeps of warn's
# speed: warn's CPU a request over the default's in each turn, their
# median and their spread, beside the same ratio of requests/s (a
# wall-clock figure, as noisy as the machine). Targets: the
# CPU ratio at least 0.97; CPU a request under the 65–95 µs measured before.
#   bench/small_routes.sh [build-dir]     (default: build)
# Environment: DURATION (wrk seconds, default 10), THREADS (wrk, default 4),
# CONNS (default 64), ROUNDS (turns of the two levels, default 5; medians
# are printed), SERVER (a server program to measure instead of the
# build's, e.g. a saved one to compare with), DEFAULT_LEVEL (the level
# the default server runs at, default info: with warn both servers run at
# warn, and the ratio's distance from 1 is the measure's own error over
# that many turns). Exits 1 when the ratio is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
duration="${DURATION:-10}"
threads="${THREADS:-4}"
conns="${CONNS:-64}"
rounds="${ROUNDS:-5}"
default_level="${DEFAULT_LEVEL:-info}"
command -v wrk >/dev/null || { echo "small_routes: wrk is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "small_routes: curl is not installed" >&2; exit 1; }
server="${SERVER:-$build/bin/vellumcast-server}"
[ -n "${SERVER:-}${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vellumcast-server >/dev/null

work="$(mktemp -d)"
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/bench/served.sh"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

# start LEVEL: starts a server at that level on a port of its own; sets
# pids[LEVEL] and ports[LEVEL].
declare -A pids ports
start() {
  local level="$1" port data
  port="$(free_port)"
  data="$work/data-$level"
  rm -rf "$data" && mkdir -p "$data"
  VELLUMCAST_DATA_DIR="$data" VELLUMCAST_HOST=127.0.0.1 VELLUMCAST_PORT="$port" \
    VELLUMCAST_LOG_LEVEL="$([ "$level" = info ] && echo "$default_level" || echo warn)" \
    "$server" serve >/dev/null 2>"$data/err.log" &
  pids[$level]=$!
  ports[$level]=$port
}
ready() {
  local level="$1" route="$2"
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:${ports[$level]}$route" >/dev/null 2>&1 && return
    sleep 0.05
  done
  curl -fs "http://127.0.0.1:${ports[$level]}$route" >/dev/null || {
    echo "small_routes: no answer" >&2; cat "$work/data-$level/err.log" >&2; exit 1; }
}
stop_all() {
  for level in "${!pids[@]}"; do kill "${pids[$level]}" 2>/dev/null; wait "${pids[$level]}" 2>/dev/null || true; done
  pids=()
}

# measure ROUTE ORDER: both levels at once, each server with half the
# connections and wrk threads, so the machine's load falls on both alike,
# started in ORDER (the rounds take turns at which goes first); appends
# "requests/s cpu_us_per_request" to $work/info and $work/warn.
measure() {
  local route="$1" order="$2" level
  for level in $order; do start "$level"; done
  for level in $order; do ready "$level" "$route"; done
  for level in $order; do settled "${pids[$level]}"; done
  sleep 1  # start-up work settles
  declare -A t0 t1
  for level in $order; do t0[$level]="$(ticks "${pids[$level]}")"; done
  local loads=()
  for level in $order; do
    timeout $(( duration + 30 )) wrk -t"$(( (threads + 1) / 2 ))" -c"$(( (conns + 1) / 2 ))" \
      -d"${duration}s" "http://127.0.0.1:${ports[$level]}$route" >"$work/wrk-$level" &
    loads+=($!)
  done
  wait "${loads[@]}"
  for level in info warn; do t1[$level]="$(ticks "${pids[$level]}")"; done
  stop_all
  for level in info warn; do
    local total rps
    total="$(awk '/requests in/ {print $1}' "$work/wrk-$level")"
    rps="$(awk '/^Requests\/sec/ {print $2}' "$work/wrk-$level")"
    awk -v r="$rps" -v n="$total" -v a="${t0[$level]}" -v b="${t1[$level]}" -v hz="$hz" \
      'BEGIN {printf "%s %.1f\n", r, (b - a) / hz * 1e6 / n}' >>"$work/$level"
  done
}

# ROUNDS turns: a shared machine's load moves more between two runs than
# the log line costs, so the two levels run side by side in each turn
# rather than one after the other, and the ratio is the median of each
# turn's own (the two levels of one turn met the same load). Under load a
# single turn's ratio strays by up to a tenth either way, several times
# what the line costs, so five turns make the default: a median of three
# still follows one stray turn.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
missed=0
for route in /api/health /api/server; do
  : >"$work/info" && : >"$work/warn"
  for round in $(seq "$rounds"); do
    if ((round % 2)); then measure "$route" "info warn"; else measure "$route" "warn info"; fi
  done
  info_rps="$(awk '{print $1}' "$work/info" | median)"
  info_cpu="$(awk '{print $2}' "$work/info" | median)"
  warn_rps="$(awk '{print $1}' "$work/warn" | median)"
  warn_cpu="$(awk '{print $2}' "$work/warn" | median)"
  turns="$(paste -d' ' "$work/info" "$work/warn")"
  ratio="$(awk '{printf "%.4f\n", $4 / $2}' <<<"$turns" | median)"
  ratio="$(awk -v r="$ratio" 'BEGIN {printf "%.3f", r}')"
  spread="$(awk '{printf "%.3f\n", $4 / $2}' <<<"$turns" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {print lo "–" hi}')"
  wall="$(awk '{printf "%.4f\n", $1 / $3}' <<<"$turns" | median)"
  wall="$(awk -v r="$wall" 'BEGIN {printf "%.3f", r}')"
  printf '%-12s default: %8.0f requests/s, %5.1f µs CPU a request; warn: %8.0f requests/s, %5.1f µs; default/warn %s by CPU (turns %s; %s by requests/s)\n' \
    "$route" "$info_rps" "$info_cpu" "$warn_rps" "$warn_cpu" "$ratio" "$spread" "$wall"
  if [ "$default_level" != info ]; then
    echo "  (the default server at $default_level: no target)"
  else
    awk -v r="$ratio" 'BEGIN {exit !(r >= 0.97)}' || { echo "  TARGET MISSED: default logging at least 0.97 of warn"; missed=1; }
  fi
done
exit "$missed"
