#!/usr/bin/env bash
# The browse routes of the real server over loopback at the benchmark
# catalogue (50,000 movies, 2,000 shows; its viewing person "history" has
# 300 part-way titles and 150 shows with finished episodes), each figure a
# keep-alive client's, after the start-up warm-up has settled:
#   first_home_ms       the first GET /api/home after a (re)start beside the
#                       median of 30 later ones; goal: at most 2 times it
#   continue_ms         GET /api/watch/continue (next episodes included),
#                       p50 and p99 of 200; goal: p50 at most 2 ms
#   grid_ms, item_ms    a 200-title grid page and one title, p50 of 200
#   logging             the same mix (grid page, title, Home) under wrk on two
#                       servers side by side, one at the default level (one
#                       request line each at info), one at warn: the server's
#                       CPU a request (user + system over requests answered)
#                       of each and warn's over the default's, the median of
#                       ROUNDS turns; goal: at least 0.97
#   bench/catalogue_served.sh [build-dir]     (default: build)
# The catalogue is the one bench/catalogue_rss.sh writes and reuses
# ($WORK/catalogue-rss, default WORK: the build folder); each server runs on
# a copy, removed at the end. Environment: DURATION (wrk seconds, default 8),
# ROUNDS (default 3), CONNS (default 32), SERVER (another server program).
# Exits 1 when a goal is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
work="${WORK:-$build}"
duration="${DURATION:-8}"
rounds="${ROUNDS:-3}"
conns="${CONNS:-32}"
server="${SERVER:-$build/bin/vellumcast-server}"
command -v wrk >/dev/null || { echo "catalogue_served: wrk is not installed" >&2; exit 1; }
source "$root/bench/catalogue.sh"
benchmark_catalogue

tmp="$(mktemp -d)"
declare -A pids ports
stop_all() {
  for k in "${!pids[@]}"; do kill "${pids[$k]}" 2>/dev/null || true; wait "${pids[$k]}" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$tmp"' EXIT
source "$root/bench/served.sh"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

# The viewing person signs in with person0's password.
for name in info warn; do
  mkdir -p "$tmp/data-$name"
  cp -r "$catalogue/." "$tmp/data-$name/"
  python3 - "$tmp/data-$name/vellumcast.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE users SET password_hash = (SELECT password_hash FROM users WHERE name = 'person0') "
           "WHERE name = 'history'")
db.commit()
PY
done

# start NAME LEVEL: a server on the NAME copy at that log level.
start() {
  local name="$1" level="$2" port
  port="$(free_port)"
  VELLUMCAST_DATA_DIR="$tmp/data-$name" VELLUMCAST_HOST=127.0.0.1 VELLUMCAST_PORT="$port" \
    VELLUMCAST_LOG_LEVEL="$level" "$server" serve >/dev/null 2>"$tmp/$name.log" &
  pids[$name]=$!
  ports[$name]=$port
  for _ in $(seq 400); do
    curl -fs "http://127.0.0.1:$port/api/server" >/dev/null 2>&1 && break
    sleep 0.05
  done
  curl -fs "http://127.0.0.1:$port/api/server" >/dev/null || {
    echo "catalogue_served: no answer" >&2; cat "$tmp/$name.log" >&2; exit 1; }
}
# Waits until the server's CPU has stood still for a second (the warm-up).
quiet() {
  local last now
  last="$(ticks "$1")"
  for _ in $(seq 120); do
    sleep 1
    now="$(ticks "$1")"
    [ "$now" = "$last" ] && return
    last="$now"
  done
}

client="$tmp/client.py"
cat >"$client" <<'PY'
# Signs in as the viewing person; "paths" prints a grid page's, a title's and
# Home's paths and the token; "timed" prints the figures.
import http.client, json, statistics, sys

port, password, what = int(sys.argv[1]), open(sys.argv[2]).read().strip(), sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
c.request("POST", "/api/auth/login", json.dumps({"name": "history", "password": password,
          "client": {"deviceId": "catalogue-served", "name": "bench"}}),
          {"Content-Type": "application/json"})
r = c.getresponse()
token = json.loads(r.read()).get("token")
if r.status != 200 or not token:
    sys.exit(f"sign-in failed ({r.status})")
auth = {"Authorization": "Bearer " + token}

def get(path):
    import time
    t0 = time.perf_counter()
    c.request("GET", path, headers=auth)
    r = c.getresponse()
    body = r.read()
    took = (time.perf_counter() - t0) * 1000
    if r.status != 200:
        sys.exit(f"GET {path}: {r.status} {body[:200]!r}")
    return took, body

def p(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * q))]

if what == "timed":
    first, _ = get("/api/home")
    later = [get("/api/home")[0] for _ in range(30)]
    cont = [get("/api/watch/continue")[0] for _ in range(200)]
    _, libs = get("/api/libraries")
    lib = next(l for l in json.loads(libs)["items"] if l["type"] == "movie")["id"]
    grid_path = f"/api/libraries/{lib}/items?limit=200&offset=20000"
    grid = [get(grid_path)[0] for _ in range(200)]
    items = json.loads(get(grid_path)[1])["items"]
    item_path = f"/api/movies/{items[0]['id']}"
    item = [get(item_path)[0] for _ in range(200)]
    print(f"{first:.2f} {statistics.median(later):.2f} {p(cont, 0.5):.2f} {p(cont, 0.99):.2f} "
          f"{p(grid, 0.5):.2f} {p(item, 0.5):.2f}")
else:
    _, libs = get("/api/libraries")
    lib = next(l for l in json.loads(libs)["items"] if l["type"] == "movie")["id"]
    grid_path = f"/api/libraries/{lib}/items?limit=200&offset=20000"
    items = json.loads(get(grid_path)[1])["items"]
    print(grid_path, f"/api/movies/{items[0]['id']}", "/api/home", token)
PY

missed=0
check() { if eval "$2"; then echo "  goal met: $1"; else echo "  GOAL MISSED: $1"; missed=1; fi; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# The routes one at a time: a restart, the warm-up, then the first Home.
start info info
quiet "${pids[info]}"
timed="$(python3 "$client" "${ports[info]}" "$catalogue.password" timed)"
read -r first later cont50 cont99 grid item <<<"$timed"
stop_all
echo "first Home after a restart ${first} ms, later Homes ${later} ms (median of 30)"
echo "Continue watching with next episodes: p50 ${cont50} ms, p99 ${cont99} ms"
echo "grid page of 200 at offset 20,000: p50 ${grid} ms; a title: p50 ${item} ms"
check "first Home at most 2 times a later one" "awk -v a='$first' -v b='$later' 'BEGIN {exit !(a <= 2 * b)}'"
check "Continue watching p50 at most 2 ms" "awk -v a='$cont50' 'BEGIN {exit !(a <= 2)}'"

# The logging cost: both levels side by side in each turn.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
: >"$tmp/turns"
for round in $(seq "$rounds"); do
  start info info
  start warn warn
  quiet "${pids[info]}"
  quiet "${pids[warn]}"
  declare -A t0 t1 total
  for name in info warn; do
    got="$(python3 "$client" "${ports[$name]}" "$catalogue.password" paths)"
    read -r grid_path item_path home_path token <<<"$got"
    cat >"$tmp/$name.lua" <<LUA
local paths = {"$grid_path", "$item_path", "$home_path"}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % 3) + 1], {["Authorization"] = "Bearer $token"})
end
LUA
  done
  loads=()
  for name in info warn; do
    t0[$name]="$(ticks "${pids[$name]}")"
    timeout $((duration + 30)) wrk -t2 -c"$((conns / 2))" -d"${duration}s" -s "$tmp/$name.lua" \
      "http://127.0.0.1:${ports[$name]}" >"$tmp/wrk-$name" &
    loads+=($!)
  done
  wait "${loads[@]}"
  for name in info warn; do
    t1[$name]="$(ticks "${pids[$name]}")"
    total[$name]="$(awk '/requests in/ {print $1}' "$tmp/wrk-$name")"
    if grep -qE 'Non-2xx|Socket errors' "$tmp/wrk-$name"; then
      echo "catalogue_served: wrk saw errors" >&2
      cat "$tmp/wrk-$name" >&2
      exit 1
    fi
  done
  stop_all
  awk -v ia="${t0[info]}" -v ib="${t1[info]}" -v in_="${total[info]}" \
    -v wa="${t0[warn]}" -v wb="${t1[warn]}" -v wn="${total[warn]}" -v hz="$hz" \
    'BEGIN {i = (ib - ia) / hz * 1e6 / in_; w = (wb - wa) / hz * 1e6 / wn; printf "%.1f %.1f %.4f\n", i, w, w / i}' \
    >>"$tmp/turns"
done
info_cpu="$(awk '{print $1}' "$tmp/turns" | median)"
warn_cpu="$(awk '{print $2}' "$tmp/turns" | median)"
ratio="$(awk '{print $3}' "$tmp/turns" | median)"
spread="$(awk '{print $3}' "$tmp/turns" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.3f–%.3f", lo, hi}')"
echo "request mix (grid page, title, Home): default ${info_cpu} µs CPU a request, warn ${warn_cpu} µs;" \
  "warn/default $(awk -v r="$ratio" 'BEGIN {printf "%.3f", r}') (turns ${spread})"
check "default logging at least 0.97 of warn by CPU a request" "awk -v r='$ratio' 'BEGIN {exit !(r >= 0.97)}'"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$missed"
