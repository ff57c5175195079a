#!/usr/bin/env bash
# Another person's Home while one signed-in person holds READERS connections
# that each ask for a film's stream and never read it (a phone that left the
# Wi-Fi, a client gone wrong, a burst meant to hold the server), on the real
# server over loopback with a household's catalogue (SMALL movies and their
# shows) and one real film in a library of its own:
#   home_beside_slow_readers  the p99 and median (ms) of REQUESTS Homes asked
#                             one after another by the other person on a
#                             keep-alive connection while the readers hold
#                             theirs, beside the same Homes with no reader;
#                             then the server's threads and resident memory
#                             at rest, and their most while the readers held
#                             on. Goal: p99 at most 100 ms.
# The readers are measured before the server's stalled-connection reset lets
# them go (10 s without progress): the Homes start once every reader's request
# is in and end within that time.
#   bench/slow_readers.sh [build-dir]     (default: build)
# Environment: READERS (default 1000), REQUESTS (default 100), SMALL (default
# 2000), WORK (keeps the catalogue and the film between runs in
# $WORK/slow-readers-*, default the build folder), SERVER (another server
# program).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
work="${WORK:-$build}"
readers="${READERS:-1000}"
requests="${REQUESTS:-100}"
small="${SMALL:-2000}"
server="${SERVER:-$build/bin/vellumcast-server}"
command -v curl >/dev/null || { echo "slow_readers: curl is not installed" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "slow_readers: ffmpeg is not installed" >&2; exit 1; }
if [ -n "${VC_BENCH_NO_BUILD:-}" ]; then
  :
elif [ -n "${SERVER:-}" ]; then
  cmake --build "$build" --target vc_make_catalogue >/dev/null
else
  cmake --build "$build" --target vellumcast-server vc_make_catalogue >/dev/null
fi
source "$root/bench/served.sh"
# Every reader is a descriptor here and one more in the server.
need=$((readers * 2 + 256))
(($(ulimit -n) >= need)) || ulimit -n "$need"

catalogue="$work/slow-readers-catalogue"
if [ ! -s "$catalogue.password" ]; then
  rm -rf "$catalogue"
  mkdir -p "$work"
  out="$("$build/bench/vc_make_catalogue" "$catalogue" "$small")"
  printf '%s\n' "$out" | sed -n 's/^sign in as person0 with the password //p' >"$catalogue.password"
  chmod 600 "$catalogue.password"
fi
films="$work/slow-readers-films"
film="$films/Slow Film (2001)/Slow Film (2001).mp4"
if [ ! -s "$film" ]; then
  mkdir -p "$(dirname "$film")"
  # 20 s at 4 Mb/s: 10 MB, more than the socket buffers of both ends hold.
  nice ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=24 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 -c:v libx264 -threads 2 \
    -preset veryfast -b:v 4M -minrate 4M -maxrate 4M -bufsize 8M -pix_fmt yuv420p -c:a aac \
    "$film.tmp.mp4"
  mv "$film.tmp.mp4" "$film"
  # Written a while ago, so the scan's wait for files still being copied
  # does not hold it back.
  touch -d '-1 hour' "$film"
fi

tmp="$(mktemp -d)"
pid=""
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi; rm -rf "$tmp"' EXIT
cp -r "$catalogue" "$tmp/data"
# The film's library of its own, which the start-up scan reads.
python3 -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO libraries (type, name, path) VALUES (?, ?, ?)", ("movie", "Clips", sys.argv[2]))
db.commit()' "$tmp/data/vellumcast.db" "$films"
SERVER="$server" serve_dir slow_readers "$tmp/data" VELLUMCAST_LOG_LEVEL=warn
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

client="$tmp/client.py"
cat >"$client" <<'PY'
import http.client, json, socket, sqlite3, statistics, sys, time
from served_client import Client

port, password_file, data_dir, readers, requests, pid = sys.argv[1:7]
port, readers, requests, pid = int(port), int(readers), int(requests), int(pid)

def status(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])

# The film's file, once the start-up scan has found it.
db = sqlite3.connect(f"file:{data_dir}/vellumcast.db?mode=ro", uri=True)
for _ in range(1200):
    row = db.execute("SELECT id FROM media_files WHERE path LIKE '%Slow Film (2001).mp4' "
                     "AND status = 'present'").fetchone()
    if row:
        break
    time.sleep(0.1)
else:
    sys.exit("the film was not scanned")
film = row[0]

owner = Client(port, "person0", password_file, "slow-readers")
password = "another person's password"
owner.conn.request("POST", "/api/users", json.dumps({"name": "other", "password": password}),
                   dict(owner.auth, **{"Content-Type": "application/json"}))
made = owner.conn.getresponse()
made.read()
if made.status not in (201, 409):
    sys.exit(f"POST /api/users: {made.status}")
other_password = f"{data_dir}/../other.password"
open(other_password, "w").write(password)
other = Client(port, "other", other_password, "slow-readers-other")

def homes(warm):
    took = []
    if warm:
        other.get("/api/home")
    for _ in range(requests):
        t0 = time.perf_counter()
        other.get("/api/home")
        took.append((time.perf_counter() - t0) * 1000)
    took.sort()
    return took[min(len(took) - 1, int(len(took) * 0.99))], statistics.median(took)

quiet_p99, quiet_median = homes(True)
rest_threads, rest_rss = status("Threads"), status("VmRSS")

held = []
ask = (f"GET /api/files/{film}/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       f"Authorization: Bearer {owner.token}\r\n\r\n").encode()
for _ in range(readers):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(ask)
    held.append(s)
# Every request in: the server's threads stop growing for half a second.
last, still = -1, 0
while still < 5:
    time.sleep(0.1)
    now = status("Threads")
    still = still + 1 if now == last else 0
    last = now
begun = time.monotonic()
# Every Home counts, the first above all: it is the one a held server keeps.
p99, median = homes(False)
took = time.monotonic() - begun
most_threads, most_rss = status("Threads"), status("VmRSS")
print(f"home_beside_slow_readers p99 {p99:.1f} ms median {median:.1f} ms with {readers} "
      f"slow readers; without them p99 {quiet_p99:.1f} ms median {quiet_median:.1f} ms "
      f"({requests} Homes in {took:.1f} s)")
print(f"server threads {rest_threads} at rest, {most_threads} beside the readers; "
      f"resident {rest_rss // 1024} MB at rest, {most_rss // 1024} MB beside them")
if took > 9:
    print("slow_readers: the Homes outlasted the stalled-connection reset", file=sys.stderr)
for s in held:
    s.close()
PY
PYTHONPATH="$root/bench" python3 "$client" "$port" "$catalogue.password" "$tmp/data" \
  "$readers" "$requests" "$pid" | tee "$tmp/out"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
p99="$(sed -n 's/^home_beside_slow_readers p99 \([0-9.]*\) ms.*/\1/p' "$tmp/out")"
if awk -v a="$p99" 'BEGIN {exit !(a <= 100)}'; then
  echo "  goal met: another person's Home p99 at most 100 ms beside $readers slow readers"
else
  echo "  GOAL MISSED: another person's Home p99 at most 100 ms beside $readers slow readers"
fi
