#!/usr/bin/env bash
# The real server's memory once the benchmark catalogue (50,000 movies, 2,000
# shows) is browsed as a person would: Home, every movie grid page, every TV
# grid page, 20 searches (one letter, words, rare words) and a few title pages,
# six connections at once as a browser opens them. Prints the resident memory
# (VmRSS, with RssAnon and RssFile, and VmHWM, the most it has been) after
# start, after the warm-up, after each phase, and 5 s and 15 s after the last
# one, then the peaks (while the snapshots are built, and while browsing,
# counted from after the sign-in, whose password hash takes 64 MiB for a
# moment), the settled figure and the growth a title beside their goals (at
# most 60 MB peak and settled, 0.6 KB a title over the start).
#   bench/catalogue_rss.sh [build-dir]        (default: build)
# The catalogue is written once by bench/make-catalogue into
# $WORK/catalogue-rss (default WORK: the build folder) with its password
# beside it, and reused; each run serves a copy, removed at the end.
# Environment: WORK, SERVER (another server program to measure, e.g. an
# older build's, on the same catalogue), VC_RSS_ENV (extra VAR=value words for the server),
# VC_RSS_PROBE (a command run after each figure with the server's pid and
# the figure's name as its arguments, e.g. a debugger's heap dump),
# VC_RSS_WAIT (seconds the server may take to answer first, default 20, and
# each request, at least 60; a server run under a profiler needs more).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
work="${WORK:-$build}"
source "$root/bench/catalogue.sh"
benchmark_catalogue

# The server writes to its data folder (sessions, plays): serve a copy.
data="$(mktemp -d)"
pid=""
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi; rm -rf "$data"' EXIT
cp -r "$catalogue/." "$data/"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
# shellcheck disable=SC2086 # VC_RSS_ENV is a list of words
env VELLUMCAST_DATA_DIR="$data" VELLUMCAST_HOST=127.0.0.1 VELLUMCAST_PORT="$port" \
  VELLUMCAST_LOG_LEVEL=warn ${VC_RSS_ENV:-} "${SERVER:-$build/bin/vellumcast-server}" serve \
  >"$data/server.log" 2>&1 &
pid=$!
url="http://127.0.0.1:$port"
wait_s="${VC_RSS_WAIT:-20}"
for _ in $(seq $(( wait_s * 20 ))); do
  curl -fs "$url/api/server" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -fs "$url/api/server" >/dev/null || { echo "catalogue_rss: the server did not answer" >&2; cat "$data/server.log" >&2; exit 1; }

rss() {
  awk -v what="$1" '/^VmRSS|^RssAnon|^RssFile|^VmHWM/ {v[$1] = $2}
    END {printf "%-22s VmRSS %7.1f MB  RssAnon %7.1f MB  RssFile %6.1f MB  VmHWM %7.1f MB\n", what,
         v["VmRSS:"] / 1024, v["RssAnon:"] / 1024, v["RssFile:"] / 1024, v["VmHWM:"] / 1024}' "/proc/$pid/status"
  if [ -n "${VC_RSS_PROBE:-}" ]; then $VC_RSS_PROBE "$pid" "$1"; fi
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
rss "started"
started_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
# The warm-up builds the snapshots in the background and says nothing when
# it ends: wait until the process has used no processor time for a second
# (two minutes at most, or VC_RSS_WAIT seconds when longer).
last="$(cpu_ticks)"
for _ in $(seq $(( wait_s > 120 ? wait_s : 120 ))); do
  sleep 1
  now="$(cpu_ticks)"
  [ "$now" = "$last" ] && break
  last="$now"
done
rss "warmed up"
warm_peak_kb="$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")"

# The walk, phase by phase; RSS is read between phases by the same script.
titles_file="$data/titles"
python3 - "$url" "$catalogue.password" "$pid" "$titles_file" "$wait_s" <<'EOF'
import http.client, json, os, shlex, subprocess, sys, threading, urllib.parse

base, password_file, pid, titles_file = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
request_timeout = max(60, int(sys.argv[5]))
host, port = urllib.parse.urlsplit(base).hostname, urllib.parse.urlsplit(base).port
password = open(password_file).read().strip()

def rss(what):
    v = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, rest = line.partition(":")
        if k in ("VmRSS", "RssAnon", "RssFile", "VmHWM"):
            v[k] = int(rest.split()[0]) / 1024
    print(f"{what:<22} VmRSS {v['VmRSS']:7.1f} MB  RssAnon {v['RssAnon']:7.1f} MB  "
          f"RssFile {v['RssFile']:6.1f} MB  VmHWM {v['VmHWM']:7.1f} MB", flush=True)
    if os.environ.get("VC_RSS_PROBE"):
        subprocess.run(shlex.split(os.environ["VC_RSS_PROBE"]) + [pid, what], check=False)

def connect():
    return http.client.HTTPConnection(host, port, timeout=request_timeout)

c = connect()
body = json.dumps({"name": "person0", "password": password,
                   "client": {"deviceId": "catalogue-rss", "name": "bench"}})
c.request("POST", "/api/auth/login", body, {"Content-Type": "application/json"})
r = c.getresponse()
reply = json.loads(r.read())
if r.status != 200 or not reply.get("token"):
    sys.exit(f"catalogue_rss: sign-in failed ({r.status})")
headers = {"Authorization": "Bearer " + reply["token"]}
# The sign-in's password hash takes 64 MiB for a moment, by design: the
# walk's peak is counted from after it.
with open(f"/proc/{pid}/clear_refs", "w") as f:
    f.write("5")

def get(conn, path):
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    data = r.read()
    if r.status != 200:
        sys.exit(f"catalogue_rss: GET {path} answered {r.status}")
    return data

def walk(paths, connections=6):
    # Six connections, as a browser opens to one host, each taking every
    # sixth path in order.
    errors = []
    def run(part):
        conn = connect()
        try:
            for p in part:
                get(conn, p)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            conn.close()
    threads = [threading.Thread(target=run, args=(paths[i::connections],)) for i in range(connections)]
    for t in threads: t.start()
    for t in threads: t.join()
    if errors:
        sys.exit(f"catalogue_rss: {errors[0]}")

libraries = json.loads(get(c, "/api/libraries"))["items"]
# Home, the screen a person opens first.
get(c, "/api/home")
rss("Home")
movies = next(l for l in libraries if l["type"] == "movie")
shows = next(l for l in libraries if l["type"] == "tv")
page = 200  # the web client's grid page

def grid(lib):
    first = json.loads(get(c, f"/api/libraries/{lib['id']}/items?sort=title&limit={page}&offset=0"))
    total = first["total"]
    return first, [f"/api/libraries/{lib['id']}/items?sort=title&limit={page}&offset={o}"
                   for o in range(0, total, page)]

first_movies, movie_pages = grid(movies)
walk(movie_pages)
rss(f"movie grid ({len(movie_pages)} pages)")
first_shows, show_pages = grid(shows)
with open(titles_file, "w") as f:
    f.write(f"{first_movies['total'] + first_shows['total']}\n")
walk(show_pages)
rss(f"TV grid ({len(show_pages)} pages)")
searches = ["a", "e", "s", "t", "x", "night", "the", "love", "man", "city", "war", "house",
            "dark", "star", "river", "zephyr", "quill", "obsidian", "vortex", "jubilee"]
walk([f"/api/search?q={urllib.parse.quote(s)}&limit=50" for s in searches])
rss(f"searches ({len(searches)})")
titles = [f"/api/movies/{m['id']}" for m in first_movies["items"] if m["kind"] == "movie"][:6]
titles += [f"/api/shows/{s['id']}" for s in first_shows["items"] if s["kind"] == "show"][:4]
walk(titles)
rss(f"title pages ({len(titles)})")
EOF
sleep 5
rss "5 s later"
# By now the pool has closed the connections the walk left idle.
sleep 10
rss "15 s later"
awk -v started="$started_kb" -v warm="$warm_peak_kb" -v titles="$(cat "$titles_file")" \
  '/^VmRSS:/ {now = $2} /^VmHWM:/ {hwm = $2}
  END {printf "peak while warming up %.1f MB, while browsing %.1f MB, settled %.1f MB (goal: at most 60 MB each)\n",
         warm / 1024, hwm / 1024, now / 1024
       printf "growth a title %.2f KB over %d titles (goal: at most 0.6 KB)\n", (now - started) / titles, titles}' \
  "/proc/$pid/status"
