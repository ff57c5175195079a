#!/usr/bin/env bash
# Direct play on the real server over loopback: a fresh data folder whose
# movies folder holds one 2 GiB sparse file (read once to warm the page
# cache), the owner made by first-run setup as a device (bearer token).
# 1. One stream of the whole file (curl, wrk on one connection, and a reader
#    taking 1 MiB at a time): at least 1 GB/s.
# 2. wrk with 200 connections, each asking for 4 MiB ranges: no socket
#    errors and no failed answers.
# 3. 200 slow readers each holding a stream open (curl limited to 64 KiB/s):
#    at most 256 KiB of server memory (RSS growth) per held stream.
# 4. Direct-play starts (POST /api/files/{id}/playback with a profile taking
#    Matroska) of a small real clip, one after another on one connection:
#    median at most 5 ms.
# Other builds share the machine, so the figures move from run to run.
#   bench/direct_play.sh [build-dir]     (default: build)
# Environment: DURATION (wrk seconds, default 10), THREADS (wrk, default 4),
# HELD (slow readers, default 200). Exits 1 when a target is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
duration="${DURATION:-10}"
threads="${THREADS:-4}"
held="${HELD:-200}"
media="$(mktemp -d)"
readers=()
cleanup_media() {
  for p in "${readers[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$media"
}
truncate -s 2G "$media/Bench Film (2020).mkv"
cat "$media/Bench Film (2020).mkv" >/dev/null  # a first read is the disk's speed, not ours
# The sparse file has no video in it, so the play starts use a real clip.
ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=24 -f lavfi -i sine -t 2 \
  -c:v libx264 -preset ultrafast -c:a aac "$media/Clip Film (2021).mkv"
touch -d '-1 hour' "$media/Clip Film (2021).mkv"
source "$root/bench/served.sh"
serve_fresh direct_play VELLUMCAST_MOVIES_PATH="$media"
trap 'cleanup_media; if [ -n "$served_pid" ]; then kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null; fi; rm -rf "$served_data"' EXIT

# The scan files the movie; its row id is read from the database.
file_id=""
for _ in $(seq 600); do
  file_id="$(python3 - "$served_data/vellumcast.db" <<'PY' 2>/dev/null || true
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=5)
row = db.execute("SELECT id FROM media_files WHERE status = 'present' "
                 "AND path LIKE '%Bench Film%'").fetchone()
clip = db.execute("SELECT id FROM media_files WHERE status = 'present' "
                  "AND path LIKE '%Clip Film%' AND probe IS NOT NULL").fetchone()
print(f"{row[0]} {clip[0]}" if row and clip else "")
PY
)"
  [ -n "$file_id" ] && break
  sleep 0.1
done
[ -n "$file_id" ] || { echo "direct_play: the scan filed no movie" >&2; exit 1; }
clip_id="${file_id#* }"
file_id="${file_id% *}"
stream="$url/api/files/$file_id/stream"
auth="Authorization: Bearer $token"
curl -fs -H "$auth" -r 0-1023 -o /dev/null "$stream"

missed=0
check() { if eval "$2"; then echo "  target met: $1"; else echo "  TARGET MISSED: $1"; missed=1; fi; }

# 1. One warm stream. curl reads 16 KiB and wrk 8 KiB at a time, so either
# may be the slower end of a single stream; a reader taking 1 MiB at a time
# shows what the server sends when its client keeps up. The best counts.
speed="$(curl -fs -H "$auth" -o /dev/null -w '%{speed_download}' "$stream")"
echo "one stream of 2 GiB with curl: $(awk -v s="$speed" 'BEGIN {printf "%.2f GB/s", s/1e9}')"
out="$(mktemp)"
timeout 60 wrk -t1 -c1 -d5s --timeout 30s -H "$auth" "$stream" >"$out"
one="$(awk '/^Transfer\/sec/ {v=$2; m=1; if (v ~ /GB$/) m=2^30; else if (v ~ /MB$/) m=2^20; else if (v ~ /KB$/) m=2^10; print v*m}' "$out")"
rm -f "$out"
echo "one stream of 2 GiB with wrk: $(awk -v s="$one" 'BEGIN {printf "%.2f GB/s", s/1e9}')"
fast="$(timeout 60 python3 - "${url##*:}" "/api/files/$file_id/stream" "$token" <<'PY'
import socket, sys, time
port, path, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {token}\r\n"
          "Connection: close\r\n\r\n".encode())
view = memoryview(bytearray(1 << 20))
got, start = 0, time.monotonic()
while (n := s.recv_into(view)) > 0:
    got += n
print(got / (time.monotonic() - start))
PY
)"
echo "one stream of 2 GiB read 1 MiB at a time: $(awk -v s="$fast" 'BEGIN {printf "%.2f GB/s", s/1e9}')"
best="$(awk -v a="$speed" -v b="$one" -v c="$fast" 'BEGIN {m = a; if (b > m) m = b; if (c > m) m = c; print m}')"
check "one warm stream at least 1 GB/s" "awk -v s='$best' 'BEGIN {exit !(s >= 1e9)}'"

# 2. 200 concurrent streams of 4 MiB ranges spread over the file.
lua="$(mktemp --suffix=.lua)"
cat >"$lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  local first = (n * 4194304 * 7) % (2147483648 - 4194304)
  wrk.headers["Range"] = "bytes=" .. first .. "-" .. (first + 4194303)
  return wrk.format("GET")
end
LUA
out="$(mktemp)"
# A long answer under load is slow, not failed: wrk waits up to 30 s for one.
timeout $(( duration + 60 )) wrk -t"$threads" -c200 -d"${duration}s" --timeout 30s --latency -s "$lua" \
  -H "$auth" "$stream" >"$out"
rps="$(awk '/^Requests\/sec/ {print $2}' "$out")"
tput="$(awk '/^Transfer\/sec/ {print $2}' "$out")"
errors="$(grep -E 'Socket errors|Non-2xx' "$out" || true)"
rm -f "$out" "$lua"
echo "200 connections of 4 MiB ranges: ${rps} requests/s, ${tput}/s${errors:+ ($errors)}"
check "200 concurrent streams without an error" "[ -z \"\$errors\" ]"

# 3. Held streams: RSS growth per slow reader.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$served_pid/status"; }
sleep 6  # idle workers of the bursts above end and the heap is trimmed
before="$(rss)"
for _ in $(seq "$held"); do
  curl -s -H "$auth" --limit-rate 64K -o /dev/null "$stream" &
  readers+=($!)
done
sleep 5
during="$(rss)"
growth=$(( (during - before) / held ))
echo "$held held streams: RSS ${before} KiB -> ${during} KiB, ${growth} KiB per stream"
check "at most 256 KiB of server memory per held stream" "[ $growth -le 256 ]"
for p in "${readers[@]}"; do kill "$p" 2>/dev/null || true; done
readers=()

# 4. Direct-play starts, timed by the client from request to whole answer.
starts="$(timeout 120 python3 - "${url##*:}" "/api/files/$clip_id/playback" "$token" <<'PY'
import http.client, json, statistics, sys, time
port, path, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
body = json.dumps({"profile": {"containers": ["mkv"], "videoCodecs": ["h264"],
                               "audioCodecs": ["aac"], "hdr": False, "subtitleFormats": []}})
headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
conn = http.client.HTTPConnection("127.0.0.1", port)
times = []
for i in range(220):
    start = time.perf_counter()
    conn.request("POST", path, body, headers)
    resp = conn.getresponse()
    answer = resp.read()
    took = time.perf_counter() - start
    if resp.status != 200 or json.loads(answer).get("protocol") != "file":
        print(f"failed {resp.status} {answer[:200]!r}")
        sys.exit(0)
    if i >= 20:  # the first starts warm the caches
        times.append(took * 1000)
times.sort()
print(f"{statistics.median(times):.2f} {times[int(len(times) * 0.95)]:.2f} {times[-1]:.2f}")
PY
)"
case "$starts" in
  failed*) echo "direct-play starts: $starts"; starts="1e9 1e9 1e9" ;;
  *) read -r median p95 worst <<<"$starts"
     echo "direct-play POST .../playback: median ${median} ms, 95th ${p95} ms, worst ${worst} ms" ;;
esac
check "direct-play start at most 5 ms (median)" "awk -v s='${starts%% *}' 'BEGIN {exit !(s <= 5)}'"
echo "(the machine is shared with other builds: figures vary from run to run)"
exit "$missed"
