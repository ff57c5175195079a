#!/usr/bin/env bash
# Home over HTTP on the real server, each figure beside a grid page's in the
# same run (the machine may be shared, so Home is judged by the server's CPU
# a request and as a ratio):
#   home_cpu_ms     the server's CPU for one GET /api/home (user + system over
#                   REQUESTS keep-alive requests, after one to warm it) at
#                   50,000 movies and 2,000 shows whose 100,000 episode files
#                   still wait for a match, and at the same catalogue all
#                   matched; goal: at most 10 ms, and pending within 2 ms of
#                   matched (Home is flat in the number of unmatched files)
#   home_256        wrk with 256 connections on Home, then on a grid page, at a
#                   small catalogue (SMALL movies): requests/s, p50 and p99 of
#                   each, and the server's most threads and resident memory
#                   over the Home run beside its threads at rest; then Home
#                   again with the server's cores taken by other work (the
#                   server moved onto BUSY_CORES cores, BUSY spinning
#                   processes beside it there; wrk runs where it likes):
#                   goal for both, at most 30 threads added and 60 MB
# Both catalogues' statistics are those the server's own optimize leaves (no
# row for the recordings of a server that never recorded).
#   bench/home_served.sh [build-dir]     (default: build)
# Environment: REQUESTS (default 200), DURATION (wrk seconds, default 8),
# SMALL (default 2000), BUSY_CORES (default 4, at most the machine's), BUSY
# (default 4 a busy core), ONLY (cpu or 256: that part alone), WORK (keeps the
# catalogues between runs in $WORK/home-*, default the build folder), SERVER
# (another server program).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
work="${WORK:-$build}"
requests="${REQUESTS:-200}"
duration="${DURATION:-8}"
small="${SMALL:-2000}"
busy_cores="${BUSY_CORES:-4}"
((busy_cores <= $(nproc))) || busy_cores="$(nproc)"
busy="${BUSY:-$((4 * busy_cores))}"
only="${ONLY:-}"
server="${SERVER:-$build/bin/vellumcast-server}"
command -v wrk >/dev/null || { echo "home_served: wrk is not installed" >&2; exit 1; }
if [ -n "${VC_BENCH_NO_BUILD:-}" ]; then
  :
elif [ -n "${SERVER:-}" ]; then
  cmake --build "$build" --target vc_make_catalogue >/dev/null
else
  cmake --build "$build" --target vellumcast-server vc_make_catalogue >/dev/null
fi
source "$root/bench/served.sh"

# catalogue NAME MOVIES [pending]: written once into $work/home-NAME.
catalogue() {
  local dir="$work/home-$1"
  if [ ! -s "$dir.password" ]; then
    rm -rf "$dir"
    mkdir -p "$work"
    local out
    out="$("$build/bench/vc_make_catalogue" "$dir" "${@:2}")"
    printf '%s\n' "$out" | sed -n 's/^sign in as person0 with the password //p' >"$dir.password"
    chmod 600 "$dir.password"
  fi
}

tmp="$(mktemp -d)"
pid=""
spinners=()
stop() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
}
unspin() {
  for s in "${spinners[@]}"; do kill "$s" 2>/dev/null || true; wait "$s" 2>/dev/null || true; done
  spinners=()
}
trap 'unspin; stop; rm -rf "$tmp"' EXIT
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

# start NAME: a server on a copy of catalogue NAME, warmed and settled.
start() {
  rm -rf "$tmp/data"
  cp -r "$work/home-$1" "$tmp/data"
  SERVER="$server" serve_dir home_served "$tmp/data" VELLUMCAST_LOG_LEVEL=warn
}

client="$tmp/client.py"
cat >"$client" <<'PY'
# Signs in as person0; "paths" prints the grid page's path and the token;
# "home N" asks N Homes on one keep-alive connection after one more.
import json, sys
from served_client import Client

port, password_file, what = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = Client(port, "person0", password_file, "home-served")
get, token = c.get, c.token

if what == "home":
    get("/api/home")
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(int(sys.argv[4])):
        get("/api/home")
else:
    libs = json.loads(get("/api/libraries"))["items"]
    lib = next(l for l in libs if l["type"] == "movie")["id"]
    print(f"/api/libraries/{lib}/items?limit=100&offset=0", token)
PY

missed=0
check() { if eval "$2"; then echo "  goal met: $1"; else echo "  GOAL MISSED: $1"; missed=1; fi; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# home_cpu NAME: the server's CPU milliseconds a Home on catalogue NAME.
home_cpu() {
  start "$1"
  coproc HOME_CLIENT { PYTHONPATH="$root/bench" python3 "$client" "$port" "$work/home-$1.password" home "$requests"; }
  read -r _ <&"${HOME_CLIENT[0]}"
  local t0 t1
  t0="$(ticks "$pid")"
  echo go >&"${HOME_CLIENT[1]}"
  wait "$HOME_CLIENT_PID"
  t1="$(ticks "$pid")"
  stop
  awk -v a="$t0" -v b="$t1" -v n="$requests" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz * 1000 / n}'
}

if [ "$only" != 256 ]; then
  catalogue pending 50000 pending
  catalogue matched 50000
  pending_ms="$(home_cpu pending)"
  matched_ms="$(home_cpu matched)"
  echo "home_cpu_ms pending ${pending_ms} matched ${matched_ms} (server CPU a Home, ${requests} requests)"
  check "Home at most 10 ms of CPU with 100,000 files pending" \
    "awk -v a='$pending_ms' 'BEGIN {exit !(a <= 10)}'"
  check "Home with files pending within 2 ms of all matched" \
    "awk -v a='$pending_ms' -v b='$matched_ms' 'BEGIN {exit !(a <= b + 2)}'"
fi

# wrk_run PATH: requests/s, p50 and p99 (ms) of 256 connections on PATH,
# sampling the server's threads and resident memory meanwhile.
wrk_run() {
  cat >"$tmp/auth.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
done = function(summary, latency, requests)
  io.write(string.format("rps %.0f p50 %.2f p99 %.2f errors %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, summary.errors.status + summary.errors.connect +
    summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
  : >"$tmp/samples"
  (while kill -0 "$pid" 2>/dev/null; do
     awk '/^Threads:/ {t = $2} /^VmRSS:/ {r = $2} END {print t, r}' "/proc/$pid/status" >>"$tmp/samples"
     sleep 0.1
   done) &
  local sampler=$!
  timeout $((duration + 60)) wrk -t4 -c256 -d"${duration}s" --timeout 30s -s "$tmp/auth.lua" \
    "http://127.0.0.1:$port$1" >"$tmp/wrk.out"
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  grep '^rps ' "$tmp/wrk.out"
}

if [ "$only" != cpu ]; then
  catalogue small "$small"
  start small
  read -r grid_path token <<<"$(PYTHONPATH="$root/bench" python3 "$client" "$port" "$work/home-small.password" paths)"
  rest_threads="$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"
  rest_rss="$(awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")"
  read -r _ home_rps _ home_p50 _ home_p99 _ home_errors <<<"$(wrk_run /api/home)"
  peak_threads="$(awk '$1 > m {m = $1} END {print m + 0}' "$tmp/samples")"
  peak_rss="$(awk '$2 > m {m = $2} END {printf "%.0f", m / 1024}' "$tmp/samples")"
  read -r _ grid_rps _ grid_p50 _ grid_p99 _ grid_errors <<<"$(wrk_run "$grid_path")"
  # The same Home run with the server's cores taken: every thread of it
  # moved onto the first busy_cores cores, beside busy spinning processes.
  # The server still counts every core of the machine, as on a machine
  # whose other work leaves it a few.
  cores="0-$((busy_cores - 1))"
  for _ in $(seq "$busy"); do
    taskset -c "$cores" sh -c 'while :; do :; done' &
    spinners+=("$!")
  done
  taskset -a -p -c "$cores" "$pid" >/dev/null
  # The grid run's workers end after their idle time.
  for _ in $(seq 150); do
    (($(awk '/^Threads:/ {print $2}' "/proc/$pid/status") <= rest_threads)) && break
    sleep 0.1
  done
  busy_rest_threads="$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"
  busy_load="$(cut -d' ' -f1 /proc/loadavg)"
  read -r _ busy_rps _ busy_p50 _ busy_p99 _ busy_errors <<<"$(wrk_run /api/home)"
  busy_threads="$(awk '$1 > m {m = $1} END {print m + 0}' "$tmp/samples")"
  busy_rss="$(awk '$2 > m {m = $2} END {printf "%.0f", m / 1024}' "$tmp/samples")"
  unspin
  stop
  echo "home_256 rps ${home_rps} p50 ${home_p50} ms p99 ${home_p99} ms; grid rps ${grid_rps}" \
    "p50 ${grid_p50} ms p99 ${grid_p99} ms (${small} movies, 256 connections)"
  echo "home_256_threads ${peak_threads} at most (${rest_threads} at rest), resident ${peak_rss} MB" \
    "at most (${rest_rss} MB at rest)"
  echo "home_256_added_threads $((peak_threads - rest_threads))"
  echo "home_256_rss_mb ${peak_rss}"
  echo "home_256_busy rps ${busy_rps} p50 ${busy_p50} ms p99 ${busy_p99} ms on ${busy_cores} cores" \
    "with ${busy} spinning beside it (load ${busy_load} as it began): ${busy_threads} threads at" \
    "most (${busy_rest_threads} before), resident ${busy_rss} MB at most"
  echo "home_256_busy_added_threads $((busy_threads - busy_rest_threads))"
  echo "home_256_busy_rss_mb ${busy_rss}"
  [ "$home_errors" = 0 ] && [ "$grid_errors" = 0 ] && [ "$busy_errors" = 0 ] || {
    echo "home_served: wrk saw errors" >&2; cat "$tmp/wrk.out" >&2; exit 1; }
  for run in "$peak_threads $rest_threads $peak_rss at rest" \
    "$busy_threads $busy_rest_threads $busy_rss with its cores taken"; do
    read -r most before rss what <<<"$run"
    check "at most 30 threads added under 256 connections $what" "((most - before <= 30))"
    check "at most 60 MB resident under 256 connections $what" "((rss <= 60))"
  done
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$missed"
