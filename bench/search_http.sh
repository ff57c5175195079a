#!/usr/bin/env bash
# Search through HTTP on the real server at the benchmark catalogue (50,000
# movies, 2,000 shows): one keep-alive connection asks each search 300 times
# in a row (after 30 not counted) and prints its p50 and p99 beside
# /api/health's through the same client (the floor of the client and the
# loopback). Searches: the one letter "e" as the search box asks it
# (limit 10) and as the results page does (limit 50), a letter no title
# holds ("q"), a common word and a rare one. Goal: p50 at most 5 ms each.
# Then the rare-word search under wrk on 1 and on 32 connections (DURATION
# seconds each, default 10): the server's CPU a search (user + system over
# the searches answered) at each, and their ratio. What searches share (a
# lock, a counter, the allocator) shows as that figure rising with the
# connections. Goal: at 32 at most 1.5 times the figure at 1. The line also
# gives the database connections open halfway through the 32-connection
# run: a pool that settled at a few runs fewer searches a second, and each
# costs more, its workers queueing for connections.
#   bench/search_http.sh [build-dir]        (default: build)
# The catalogue is the one bench/catalogue_rss.sh writes and reuses
# ($WORK/catalogue-rss, default WORK: the build folder); each run serves a
# copy, removed at the end. SERVER: a server program instead of the build's.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
work="${WORK:-$build}"
duration="${DURATION:-10}"
server="${SERVER:-$build/bin/vellumcast-server}"
source "$root/bench/catalogue.sh"
benchmark_catalogue

data="$(mktemp -d)"
pid=""
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi; rm -rf "$data"' EXIT
cp -r "$catalogue/." "$data/"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
VELLUMCAST_DATA_DIR="$data" VELLUMCAST_HOST=127.0.0.1 VELLUMCAST_PORT="$port" \
  "$server" serve >"$data/server.log" 2>&1 &
pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 400); do
  curl -fs "$url/api/server" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -fs "$url/api/server" >/dev/null || { echo "search_http: the server did not answer" >&2; cat "$data/server.log" >&2; exit 1; }
# The snapshots are built in the background after start: wait until the
# process has used no processor time for a second (two minutes at most).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
last="$(cpu_ticks)"
for _ in $(seq 120); do
  sleep 1
  now="$(cpu_ticks)"
  [ "$now" = "$last" ] && break
  last="$now"
done

# One sign-in for the timed searches below and for wrk, which sends the
# token as a header.
token="$(python3 - "$url" "$catalogue.password" <<'EOF'
import http.client, json, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
c = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
body = json.dumps({"name": "person0", "password": open(sys.argv[2]).read().strip(),
                   "client": {"deviceId": "search-http", "name": "bench"}})
c.request("POST", "/api/auth/login", body, {"Content-Type": "application/json"})
r = c.getresponse()
reply = json.loads(r.read())
if r.status != 200 or not reply.get("token"):
    sys.exit(f"search_http: sign-in failed ({r.status})")
print(reply["token"])
EOF
)"

python3 - "$url" "$token" <<'EOF'
import http.client, sys, time, urllib.parse

base, token = sys.argv[1], sys.argv[2]
host, port = urllib.parse.urlsplit(base).hostname, urllib.parse.urlsplit(base).port
c = http.client.HTTPConnection(host, port, timeout=60)
headers = {"Authorization": "Bearer " + token}

def timed(path, n=300, warm=30):
    times = []
    for i in range(warm + n):
        t0 = time.perf_counter()
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        data = r.read()
        t1 = time.perf_counter()
        if r.status != 200:
            sys.exit(f"search_http: GET {path} answered {r.status}")
        if i >= warm:
            times.append((t1 - t0) * 1000)
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.99)], len(data)

floor = timed("/api/health")
print(f"{'/api/health (floor)':<38} p50 {floor[0]:6.2f} ms  p99 {floor[1]:6.2f} ms", flush=True)
for q, limit in [("e", 10), ("e", 50), ("q", 50), ("the", 50), ("zephyr", 50)]:
    path = f"/api/search?q={urllib.parse.quote(q)}&limit={limit}"
    p50, p99, size = timed(path)
    mark = "" if p50 <= 5 else "  OVER 5 ms"
    print(f"{path:<38} p50 {p50:6.2f} ms  p99 {p99:6.2f} ms  {size:6d} bytes{mark}", flush=True)
EOF

# The server's open database connections now: one descriptor on the
# database file each (SQLite also keeps a closed one's while another holds
# the file, which under load the pool rarely closes). Side by side,
# searches run about as fast as the connections the pool has opened let
# them.
db_connections() { find "/proc/$pid/fd" -lname "$data/vellumcast.db" 2>/dev/null | wc -l; }
# cpu_per_search CONNS: prints "searches/s cpu_us_per_search connections",
# the connections counted halfway through the run.
cpu_per_search() {
  local t0 t1 sampler
  t0="$(cpu_ticks)"
  ( sleep "$(( (duration + 1) / 2 ))"; db_connections >"$data/connections" ) &
  sampler=$!
  timeout $(( duration + 30 )) wrk -t"$(( $1 < 4 ? $1 : 4 ))" -c"$1" -d"${duration}s" \
    -H "Authorization: Bearer $token" "$url/api/search?q=zephyr&limit=50" >"$data/wrk"
  t1="$(cpu_ticks)"
  wait "$sampler"
  if grep -q 'Non-2xx' "$data/wrk"; then
    echo "search_http: some searches under wrk failed" >&2; cat "$data/wrk" >&2; exit 1
  fi
  awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" -v conns="$(cat "$data/connections")" '
    /requests in/ { n = $1 } /^Requests\/sec/ { r = $2 }
    END { printf "%s %.1f %d\n", r, (b - a) / hz * 1e6 / n, conns }' "$data/wrk"
}
read -r rps1 cpu1 _ <<<"$(cpu_per_search 1)"
read -r rps32 cpu32 conns32 <<<"$(cpu_per_search 32)"
awk -v r1="$rps1" -v c1="$cpu1" -v r32="$rps32" -v c32="$cpu32" -v n32="$conns32" 'BEGIN {
  printf "rare word under wrk: 1 connection %6.0f searches/s, %6.1f µs CPU a search; 32 connections %6.0f searches/s, %6.1f µs, %d database connections open; 32 over 1 %.2f by CPU%s\n",
    r1, c1, r32, c32, n32, c32 / c1, (c32 / c1 <= 1.5 ? "" : "  OVER 1.5")
}'
