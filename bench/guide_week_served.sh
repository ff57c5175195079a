#!/usr/bin/env bash
# A household's guide over HTTP on the real server: the fake tuner with
# CHANNELS channels (default 500), SHOWN of them left shown (default 100,
# the rest hidden by the admin), and the fake listings service's household
# feed (a week of every channel: news, sport, films and series, 20–40-word
# descriptions, credits, categories, episode numbers), gzipped as a real
# service sends it.
#   refresh   listings turned on and refreshed (the first save, into an empty
#             guide) and then refreshed again (over the saved guide), each as
#             the admin starts it, from the request to the status that says
#             it was saved: the
#             server's CPU (user + system, every thread) and the wall time,
#             beside Python's xml.etree iterparse only reading the same
#             document (its CPU and wall time); goal: the server's CPU at most
#             1.5× iterparse's for either save. The CPU ratio holds at any
#             load; the wall ratio, printed too, grows with the machine's.
#   search    GET /api/live-tv/guide/search for each of QUERIES (a film listed
#             once, words of many titles and of few, two words, accents, two
#             letters), REQUESTS of each over one keep-alive connection: the
#             server's CPU a search; goal: at most 15 ms for every query.
#   bench/guide_week_served.sh [build-dir]     (default: build)
# Environment: CHANNELS, SHOWN, DAYS (default 7), REQUESTS (default 200),
# SERVER (another server program), FAKES (the folder holding
# vellumcast-fake-tuner and -listings, default the build's bin). Exits 1
# when a goal is missed. Its lines for scripts/bench: "search_cpu_ms max N"
# and "refresh_cpu/iterparse_cpu N".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
channels="${CHANNELS:-500}"
shown="${SHOWN:-100}"
days="${DAYS:-7}"
requests="${REQUESTS:-200}"
fakes="${FAKES:-$build/bin}"
[ -n "${SERVER:-}${VC_BENCH_NO_BUILD:-}" ] ||
  cmake --build "$build" --target vellumcast-fake-tuner vellumcast-fake-listings >/dev/null
tmp="$(mktemp -d)"
fake_pids=()
cleanup() {
  for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ -n "${served_pid:-}" ]; then kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null; fi
  rm -rf "$tmp" "${served_data:-}"
}
trap cleanup EXIT
source "$root/bench/served.sh"
first_line() {
  for _ in $(seq 1200); do [ -s "$1" ] && break; sleep 0.05; done
  head -1 "$1"
}

"$fakes/vellumcast-fake-listings" --household --channels "$channels" --days "$days" >"$tmp/listings" &
fake_pids+=($!)
listings="$(first_line "$tmp/listings")"
python3 - "$channels" "$tmp/lineup.json" <<'PY'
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

# The reference: the document as the service sends it, read by iterparse.
curl -sf --compressed -o "$tmp/week.xml" "$listings/api/xmltv?DeviceAuth=bench"
iterparse="$(python3 - "$tmp/week.xml" <<'PY'
import sys, time
import xml.etree.ElementTree as ET
wall, cpu = time.perf_counter(), time.process_time()
n = 0
for _, el in ET.iterparse(sys.argv[1]):
    if el.tag == "programme":
        n += 1
        el.clear()
    elif el.tag == "channel":
        el.clear()
print(f"{time.process_time() - cpu:.3f} {time.perf_counter() - wall:.3f} {n}")
PY
)"
read -r py_cpu py_wall py_programmes <<<"$iterparse"

client="$tmp/client.py"
cat >"$client" <<'PY'
# set-up: adds the tuner and hides every channel after the first SHOWN;
# refresh: turns listings on (or refreshes them) and waits for the save,
# printing the server's CPU seconds and the wall seconds it took; search:
# the server's CPU a search of each query.
import http.client, json, sys, time, urllib.parse

port, token, pid, what = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
hz = 100

def cpu():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / hz

def call(method, path, body=None):
    c.request(method, path, json.dumps(body) if body is not None else None, auth)
    r = c.getresponse()
    got = r.read()
    if r.status >= 300:
        sys.exit(f"{method} {path}: {r.status} {got[:300]!r}")
    return json.loads(got) if got else None

def status():
    return call("GET", "/api/settings/live-tv/guide").get("status", {})

if what == "set-up":
    call("POST", "/api/settings/live-tv/sources", {"address": "192.168.77.2"})
    shown = int(sys.argv[5])
    for ch in call("GET", "/api/live-tv/channels")["items"][shown:]:
        call("PUT", f"/api/settings/live-tv/channels/{ch['id']}", {"enabled": False})
elif what == "refresh":
    # Turning listings on schedules the first fetch minutes later, so the
    # admin's refresh starts both saves; the status is asked for every 0.1 s
    # and what those asks cost is taken off the server's CPU.
    before = status().get("lastSuccessAt")
    if before is not None:
        time.sleep(1.1)  # the status's times are in seconds: a new save's must differ
    t0, c0 = time.monotonic(), cpu()
    if before is None:
        call("PUT", "/api/settings/live-tv/guide", {"enabled": True, "tmdb": False})
    call("POST", "/api/settings/live-tv/guide/refresh")
    seen, asks = [], 0
    while True:
        s = status()
        asks += 1
        if not seen or seen[-1] != s.get("state"):
            seen.append(s.get("state"))
        if s.get("lastSuccessAt") not in (None, before) and s.get("state") != "fetching":
            break
        if s.get("state") not in ("fetching", "waiting", "ok", "off"):
            sys.exit(f"the refresh failed: {s}")
        if time.monotonic() - t0 > 1200:
            sys.exit(f"no listings saved within 1200 s: {s}")
        time.sleep(0.1)
    took, used = time.monotonic() - t0, cpu() - c0
    c1 = cpu()
    for _ in range(20):
        status()
    used -= asks * (cpu() - c1) / 20
    print(f"{used:.3f} {took:.3f} {s.get('programmes')}")
    print("states:", " ".join(map(str, seen)), file=sys.stderr)
else:
    n = int(sys.argv[5])
    worst = 0.0
    for q in sys.argv[6:]:
        path = "/api/live-tv/guide/search?q=" + urllib.parse.quote(q)
        hits = len(call("GET", path)["items"])
        for _ in range(5):
            call("GET", path)
        c0 = cpu()
        for _ in range(n):
            call("GET", path)
        ms = (cpu() - c0) * 1000 / n
        worst = max(worst, ms)
        print(f"search {q!r}: {ms:.2f} ms of server CPU a search, {hits} hits")
    print(f"search_cpu_ms max {worst:.2f}")
PY

missed=0
check() { if eval "$2"; then echo "  goal met: $1"; else echo "  GOAL MISSED: $1"; missed=1; fi; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "document: $(($(stat -c %s "$tmp/week.xml") / 1048576)) MB, $py_programmes programmes;" \
  "iterparse ${py_cpu} s CPU, ${py_wall} s"
serve_fresh guide_week_served VELLUMCAST_LIVE_TV_CONNECT_TO="$connect_to" \
  VELLUMCAST_LIVE_TV_LISTINGS_BASE_URL="$listings" \
  VELLUMCAST_LIVE_TV_LISTINGS_PICTURE_BASE_URL="$listings" VELLUMCAST_LOG_LEVEL=warn
trap cleanup EXIT
settled "$served_pid"
port="${url##*:}"
python3 "$client" "$port" "$token" "$served_pid" set-up "$shown"
worst=0
for save in first again; do
  read -r cpu wall programmes <<<"$(python3 "$client" "$port" "$token" "$served_pid" refresh)"
  ratio="$(awk -v a="$cpu" -v b="$py_cpu" 'BEGIN {printf "%.2f", a / b}')"
  echo "refresh ($save save): $programmes programmes, ${cpu} s of server CPU (${ratio}× iterparse's)," \
    "${wall} s ($(awk -v a="$wall" -v b="$py_wall" 'BEGIN {printf "%.2f", a / b}')× iterparse's)"
  worst="$(awk -v a="$ratio" -v b="$worst" 'BEGIN {print (a > b ? a : b)}')"
done
echo "refresh_cpu/iterparse_cpu $worst"
check "each save's CPU at most 1.5× iterparse's" "awk -v a='$worst' 'BEGIN {exit !(a <= 1.5)}'"
queries=(aliens news harbour "silent harbour" "café" golf "the rising" la)
python3 "$client" "$port" "$token" "$served_pid" search "$requests" "${queries[@]}" | tee "$tmp/search"
check "every search at most 15 ms of server CPU" \
  "awk '/^search_cpu_ms max/ {exit !(\$3 <= 15)}' '$tmp/search'"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$missed"
