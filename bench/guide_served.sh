#!/usr/bin/env bash
# The guide over HTTP on the real server: a fresh data folder, the fake
# tuner with CHANNELS channels (default "100 200", one server each) and the
# fake listings service's week of 500 channels, listings turned on and
# fetched once (the server keeps the programmes of the tuner's channels:
# about 35,000 for a week of 100); then, over one keep-alive connection,
# REQUESTS of each:
#   guide_ms      GET /api/live-tv/guide?hours=6, p50 and p99; goal: p50 at
#                 most 15 ms at 100 channels, 25 ms at 200
#   channels_ms   GET /api/live-tv/channels (logos, now and next), p50 and p99
#                 beside the same list with listings off (the decoration's
#                 cost is the difference); goal: at most 5 ms at 100 channels
#   bench/guide_served.sh [build-dir]     (default: build)
# Environment: CHANNELS, DAYS (default 7), REQUESTS (of each, default 200;
# more to profile the server meanwhile), SERVER (another server program),
# FAKES (the folder holding vellumcast-fake-tuner and -listings, default the
# build's bin). Exits 1 when a goal is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
counts="${CHANNELS:-100 200}"
days="${DAYS:-7}"
requests="${REQUESTS:-200}"
fakes="${FAKES:-$build/bin}"
[ -n "${SERVER:-}${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vellumcast-fake-tuner vellumcast-fake-listings >/dev/null
tmp="$(mktemp -d)"
fake_pids=()
stop_fakes() {
  for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  fake_pids=()
}
trap 'stop_fakes; if [ -n "${served_pid:-}" ]; then kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null; fi; rm -rf "$tmp" "${served_data:-}"' EXIT
source "$root/bench/served.sh"
first_line() {
  for _ in $(seq 1200); do [ -s "$1" ] && break; sleep 0.05; done
  head -1 "$1"
}

"$fakes/vellumcast-fake-listings" --channels 500 --days "$days" >"$tmp/listings" &
fake_pids+=($!)
listings="$(first_line "$tmp/listings")"

client="$tmp/client.py"
cat >"$client" <<'PY'
# set-up: adds the tuner, turns listings on and waits for the save; timed:
# prints the guide's and the channel list's p50 and p99.
import http.client, json, sys, time

port, token, what = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}

def call(method, path, body=None):
    t0 = time.perf_counter()
    c.request(method, path, json.dumps(body) if body is not None else None, auth)
    r = c.getresponse()
    got = r.read()
    took = (time.perf_counter() - t0) * 1000
    if r.status >= 300:
        sys.exit(f"{method} {path}: {r.status} {got[:300]!r}")
    return took, (json.loads(got) if got else None)

def p(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * q))]

if what == "set-up":
    call("POST", "/api/settings/live-tv/sources", {"address": "192.168.77.2"})
elif what == "listings":
    t0 = time.monotonic()
    call("PUT", "/api/settings/live-tv/guide", {"enabled": True, "tmdb": False})
    call("POST", "/api/settings/live-tv/guide/refresh")
    while True:
        _, s = call("GET", "/api/settings/live-tv/guide")
        status = s.get("status", {})
        if status.get("programmes", 0) > 0 and status.get("lastSuccessAt"):
            break
        if time.monotonic() - t0 > 600:
            sys.exit(f"no listings saved within 600 s: {status}")
        time.sleep(0.5)
    print(status.get("programmes"), f"{time.monotonic() - t0:.1f}")
else:
    for _ in range(20):
        call("GET", "/api/live-tv/guide?hours=6")
        call("GET", "/api/live-tv/channels")
    n = int(sys.argv[4])
    guide = [call("GET", "/api/live-tv/guide?hours=6")[0] for _ in range(n)]
    chans = [call("GET", "/api/live-tv/channels")[0] for _ in range(n)]
    _, g = call("GET", "/api/live-tv/guide?hours=6")
    rows = g.get("channels", g.get("items", []))
    print(f"{p(guide, 0.5):.2f} {p(guide, 0.99):.2f} {p(chans, 0.5):.2f} {p(chans, 0.99):.2f} {len(rows)}")
PY

missed=0
check() { if eval "$2"; then echo "  goal met: $1"; else echo "  GOAL MISSED: $1"; missed=1; fi; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for n in $counts; do
  python3 - "$n" "$tmp/lineup.json" <<'PY'
import json, sys
n = int(sys.argv[1])
numbers = ["2.1", "5.1", "7.1"] + [f"{10 + i}.1" for i in range(max(n - 3, 0))]
json.dump([{"GuideNumber": x, "GuideName": f"FAKE {x}", "URL": f"http://192.168.77.2:5004/auto/v{x}"}
           for x in numbers[:n]], open(sys.argv[2], "w"))
PY
  "$fakes/vellumcast-fake-tuner" --lineup "$tmp/lineup.json" >"$tmp/tuner" &
  fake_pids+=($!)
  connect_to="$(first_line "$tmp/tuner")"
  connect_to="${connect_to#VELLUMCAST_LIVE_TV_CONNECT_TO=}"
  serve_fresh guide_served VELLUMCAST_LIVE_TV_CONNECT_TO="$connect_to" \
    VELLUMCAST_LIVE_TV_LISTINGS_BASE_URL="$listings" \
    VELLUMCAST_LIVE_TV_LISTINGS_PICTURE_BASE_URL="$listings" VELLUMCAST_LOG_LEVEL=warn
  trap 'stop_fakes; if [ -n "${served_pid:-}" ]; then kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null; fi; rm -rf "$tmp" "${served_data:-}"' EXIT
  port="${url##*:}"
  python3 "$client" "$port" "$token" set-up
  off="$(python3 "$client" "$port" "$token" timed 200)"
  read -r _ _ off50 off99 _ <<<"$off"
  saved="$(python3 "$client" "$port" "$token" listings)"
  read -r programmes took <<<"$saved"
  on="$(python3 "$client" "$port" "$token" timed "$requests")"
  read -r g50 g99 c50 c99 rows <<<"$on"
  goal=$([ "$n" -le 100 ] && echo 15 || echo 25)
  echo "$n channels, $programmes programmes saved in ${took} s: guide 6 h p50 ${g50} ms, p99 ${g99} ms" \
    "($rows channels); channel list p50 ${c50} ms, p99 ${c99} ms (listings off: p50 ${off50} ms)"
  check "guide p50 at most $goal ms at $n channels" "awk -v a='$g50' 'BEGIN {exit !(a <= $goal)}'"
  if [ "$n" -le 100 ]; then
    check "the channel list's decoration at most 5 ms at $n channels" \
      "awk -v a='$c50' -v b='$off50' 'BEGIN {exit !(a - b <= 5)}'"
  fi
  kill "$served_pid" 2>/dev/null || true
  wait "$served_pid" 2>/dev/null || true
  served_pid=""
  rm -rf "$served_data"
  kill "${fake_pids[-1]}" 2>/dev/null || true
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$missed"
