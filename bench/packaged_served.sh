#!/usr/bin/env bash
# The in-process packager through the real server over loopback: a fresh
# data folder whose movies folder holds one 2-hour 1080p24 film three times,
# copied from one lavfi minute (`-stream_loop`, `-c copy`): MP4 (moov last),
# Matroska (Cues last) and FLV, which the packager does not read, so its
# plays are FFmpeg's remux runs and give their figures beside the packager's.
# Each play is a signed-in VOD play whose profile takes H.264 and AAC but
# neither container, so the video and sound are copied.
#   start_to_segment0_ms  POST .../playback, the master and media playlists,
#                         the init and segment 0's whole body: median of 5
#                         new plays after a first one (≤ 150 ms packaged);
#                         the first play of the file version, which reads
#                         its tables and writes the init (these films'
#                         H.264 and AAC need no FFmpeg run for it), apart,
#                         and at the end beside FFmpeg's first remux play
#                         of the same film (FLV): at most 0.8 of it
#   random_segment_ms     200 random segments of one play over one
#                         keep-alive connection, p50 and p99 (MP4 ≤ 5 and
#                         25 ms, Matroska ≤ 10 and 50 ms)
#   viewers               32 connections fetching random segments back to
#                         back for 20 s with the server pinned to two cores
#                         (`taskset -a -c 0,1`): GB/s together (≥ 1.5) and the
#                         server's CPU in cores
# The remux runs' random segments are fewer (RUN_SEGMENTS): each far one
# starts a run. The server's own start steps ("playback start timing") are
# printed for the last start of each file.
#   bench/packaged_served.sh [build-dir]     (default: build)
# Environment: WORK (default a fresh temporary folder, removed at the end)
# keeps media/ between runs (about 2 GB a file); SECONDS_32 (default 20),
# SEGMENTS (default 200), RUN_SEGMENTS (default 40), ONLY (the films to
# measure, default "MP4 Matroska FLV"), FILM_MINUTES (the films' length,
# default 120; media/ keeps the length it was first made with). Other builds share the
# machine, so the figures move from run to run; exits 1 when a target of
# the packaged plays is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
viewers_seconds="${SECONDS_32:-20}"
segments="${SEGMENTS:-200}"
run_segments="${RUN_SEGMENTS:-40}"
only="${ONLY:-MP4 Matroska FLV}"
minutes="${FILM_MINUTES:-120}"
if [ -n "${WORK:-}" ]; then
  work="$WORK"
  mkdir -p "$work"
  keep_work=1
else
  work="$(mktemp -d)"
  keep_work=0
fi
media="$work/media"
movies="$work/movies"
mkdir -p "$media" "$movies"

ff() { nice ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
source "$root/bench/served.sh"
long_film "$media/film.mp4" "$minutes"
if [ ! -s "$media/film.mkv" ]; then
  ff -i "$media/film.mp4" -map 0 -c copy "$media/film.tmp.mkv"
  mv "$media/film.tmp.mkv" "$media/film.mkv"
fi
# FLV, with a keyframe index for FFmpeg's seeks; MPEG-TS would need the
# runs to turn ADTS sound into MP4's, which they don't.
if [ ! -s "$media/film.flv" ]; then
  ff -i "$media/film.mp4" -map 0 -c copy -flvflags add_keyframe_index -f flv "$media/film.tmp.flv"
  mv "$media/film.tmp.flv" "$media/film.flv"
fi
# The library sees the films through hard links, so the media stays for the
# next run while the data folder is new.
touch -d '-1 hour' "$media"/film.*
ln -f "$media/film.mp4" "$movies/Harbour Lights (2001).mp4"
ln -f "$media/film.mkv" "$movies/Glass Orchard (1999).mkv"
ln -f "$media/film.flv" "$movies/Paper Bridge (2003).flv"
cat "$media"/film.* >/dev/null # warm cache

serve_fresh packaged_served VELLUMCAST_MOVIES_PATH="$movies" VELLUMCAST_LOG_LEVEL=debug \
  VELLUMCAST_LOG_FORMAT=json VELLUMCAST_TRANSCODE_MIN_FREE_BYTES=0
trap 'if [ -n "$served_pid" ]; then kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null; fi; rm -rf "$served_data"; [ "$keep_work" = 1 ] || rm -rf "$work"' EXIT

ids=""
for _ in $(seq 1200); do
  ids="$(python3 - "$served_data/vellumcast.db" <<'PY' 2>/dev/null || true
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=5)
out = []
for name in ("Harbour Lights", "Glass Orchard", "Paper Bridge"):
    row = db.execute("SELECT id FROM media_files WHERE status = 'present' AND path LIKE ? "
                     "AND probe IS NOT NULL", (f"%{name}%",)).fetchone()
    out.append(str(row[0]) if row else "")
print(" ".join(out) if all(out) else "")
PY
)"
  [ -n "$ids" ] && break
  sleep 0.1
done
[ -n "$ids" ] || { echo "packaged_served: the scan filed no films" >&2; exit 1; }
read -r mp4_id mkv_id flv_id <<<"$ids"

client="$(mktemp --suffix=.py)"
lua="$(mktemp --suffix=.lua)"
paths="$(mktemp)"
trap 'rm -f "$client" "$lua" "$paths"; if [ -n "$served_pid" ]; then kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null; fi; rm -rf "$served_data"; [ "$keep_work" = 1 ] || rm -rf "$work"' EXIT
cat >"$client" <<'PY'
# One film's plays: waits for its whole-file playlist (the first asks start
# the keyframe scan), times starts, then random segments; leaves the last
# play running and writes its segment paths for the viewers.
import http.client, json, random, statistics, sys, time, urllib.parse

port, token, file_id, segments, paths_out = sys.argv[1:6]
port, segments = int(port), int(segments)
auth = {"Authorization": f"Bearer {token}"}
body = json.dumps({"playlist": "vod", "profile": {
    "containers": ["webm"], "videoCodecs": ["h264"], "audioCodecs": ["aac"],
    "hdr": False, "subtitleFormats": []}})
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

def request(method, path, data=None, headers=None):
    conn.request(method, path, data, {**auth, **(headers or {})})
    r = conn.getresponse()
    got = r.read()
    return r.status, got

def field(d, *names):
    for n in names:
        if n in d:
            return d[n]
    return None

def start(play_id):
    st, got = request("POST", f"/api/files/{file_id}/playback", body,
                      {"Content-Type": "application/json"})
    if st != 200:
        sys.exit(f"start: {st} {got[:300]!r}")
    return json.loads(got)

def stop(d):
    sid = field(d, "sessionId", "session_id")
    if sid:
        request("DELETE", f"/api/playback/{sid}")

def uris(base, text, first_only=False):
    # The init and the segments (only the first with first_only, as a
    # player starting at 0 needs no more).
    out, init = [], None
    for line in text.decode().splitlines():
        if line.startswith("#EXT-X-MAP:"):
            init = urllib.parse.urljoin(base, line.split('URI="', 1)[1].split('"', 1)[0])
        elif line and not line.startswith("#"):
            out.append(urllib.parse.urljoin(base, line))
            if first_only:
                break
    return init, out

def playlist(d, marks=None):
    master = d["url"]
    st, text = request("GET", master)
    if st != 200:
        sys.exit(f"master: {st}")
    if marks is not None:
        marks.append(time.perf_counter())
    _, variants = uris(master, text, True)
    media = variants[0] if variants and variants[0].endswith(".m3u8") else master
    if media != master:
        st, text = request("GET", media)
        if st != 200:
            sys.exit(f"media playlist: {st}")
    return uris(media, text, marks is not None)

def fetch(path):
    st, got = request("GET", path)
    if st != 200:
        sys.exit(f"{path}: {st} {got[:200]!r}")
    return len(got)

def timed_start(play_id):
    # POST, the playlists, the init and segment 0: each step's ms.
    marks = [time.perf_counter()]
    d = start(play_id)
    marks.append(time.perf_counter())
    if d.get("playlist") != "vod":
        return d, None, None
    init, segs = playlist(d, marks)
    marks.append(time.perf_counter())
    fetch(init)
    marks.append(time.perf_counter())
    fetch(segs[0])
    marks.append(time.perf_counter())
    steps = [(b - a) * 1000 for a, b in zip(marks, marks[1:])]
    return d, (marks[-1] - marks[0]) * 1000, steps

# The whole-file playlist comes once the keyframes are kept; that first
# VOD play is the file version's first (nothing kept from an earlier one).
deadline = time.monotonic() + 300
while True:
    d, cold, cold_steps = timed_start("wait")
    if cold is not None:
        break
    stop(d)
    if time.monotonic() > deadline:
        sys.exit("no whole-file playlist within 300 s")
    # The stopped event play's FFmpeg ends meanwhile, so the first VOD
    # start does not wait for its process slot.
    time.sleep(3)
if d.get("protocol") != "hls" or d.get("mode") != "remux":
    sys.exit(f"not a copied HLS play: {d.get('protocol')} {d.get('mode')}")
stop(d)

starts = []
for i in range(5):
    d, took, steps = timed_start(f"start-{i}")
    starts.append((took, steps))
    stop(d)
median = statistics.median(s[0] for s in starts)
mid = sorted(starts, key=lambda s: s[0])[2][1]

d = start("random")
init, segs = playlist(d)
fetch(init)
rng = random.Random(46)
took, got = [], 0
for n in range(segments):
    path = segs[rng.randrange(len(segs))]
    t0 = time.perf_counter()
    got += fetch(path)
    took.append((time.perf_counter() - t0) * 1000)
took.sort()
p50 = took[len(took) // 2]
p99 = took[min(len(took) - 1, len(took) * 99 // 100)]
with open(paths_out, "w") as f:
    for s in segs:
        f.write(urllib.parse.urlparse(s).path + "\n")
def step_text(steps):
    return ",".join(f"{x:.1f}" for x in steps)
print(f"{median:.1f} {cold:.1f} {step_text(mid)} {step_text(cold_steps)} {p50:.2f} {p99:.2f} "
      f"{len(segs)} {got / len(took) / 1e6:.2f} " + " ".join(f"{s[0]:.0f}" for s in starts))
PY

cat >"$lua" <<LUA
local paths = {}
for line in io.lines("$paths") do paths[#paths + 1] = line end
math.randomseed(46)
request = function()
  return wrk.format("GET", paths[math.random(#paths)])
end
LUA

cpu_ticks() { awk '{print $14 + $15}' "/proc/$served_pid/stat"; }
hz="$(getconf CLK_TCK)"
cores="$(nproc)"
missed=0
declare -A first_play
check() { if eval "$2"; then echo "  target met: $1"; else echo "  TARGET MISSED: $1"; missed=1; fi; }

# The server's own steps of its latest start of the file, from its log.
steps() {
  python3 - "$served_data/server.log" <<'PY'
import json, sys
last = None
for line in open(sys.argv[1], errors="replace"):
    if "playback start timing" not in line and "slow playback start" not in line:
        continue
    try:
        rec = json.loads(line)
    except ValueError:
        continue
    last = rec
if last:
    steps = last.get("steps_ms", {})
    print(f"total {last.get('total_ms')} ms: " + ", ".join(f"{k} {v}" for k, v in steps.items()))
PY
}

# The server's own steps of the file's first VOD start (the reader and its
# tables are made in "session", the init (or its run) and segment 0 in
# "first_segment").
first_steps() {
  python3 - "$served_data/server.log" "$1" <<'PY'
import json, sys
session = None
for line in open(sys.argv[1], errors="replace"):
    try:
        rec = json.loads(line)
    except ValueError:
        continue
    msg = rec.get("msg", "")
    if session is None:
        if msg == "playback session started" and rec.get("playlist") == "vod" and \
                str(rec.get("file")) == sys.argv[2]:
            session = rec.get("session")
    elif rec.get("session") == session and msg in ("playback start timing", "slow playback start"):
        steps = rec.get("steps_ms", {})
        print(f"total {rec.get('total_ms')} ms: " + ", ".join(f"{k} {v}" for k, v in steps.items()))
        break
PY
}

one_film() {
  local kind="$1" id="$2" count="$3" p50_goal="$4" p99_goal="$5" packaged="$6" file="$7"
  local out
  cat "$file" >/dev/null # warm again: other builds may have pushed it out of the cache
  taskset -a -p -c "0-$((cores - 1))" "$served_pid" >/dev/null
  out="$(timeout 900 python3 "$client" "${url##*:}" "$token" "$id" "$count" "$paths")" ||
    { echo "$kind: the client failed: $out"; missed=1; return; }
  read -r median cold mid cold_steps p50 p99 n mb each <<<"$out"
  echo "$kind ($n segments, ${mb} MB a segment on average):"
  echo "  start to segment 0: median ${median} ms of five (${each// / }); the median one's" \
    "POST, master, media playlist, init, segment 0: ${mid//,/, } ms"
  echo "  the file version's first play: ${cold} ms (${cold_steps//,/, } ms)"
  first_play[$kind]="$cold"
  echo "  server's steps of that first play: $(first_steps "$id")"
  echo "  server's steps of the last start: $(steps)"
  echo "  random segments over HTTP ($count): p50 ${p50} ms, p99 ${p99} ms"
  if [ "$packaged" = 1 ]; then
    check "$kind start to segment 0 at most 150 ms (median)" "awk -v s='$median' 'BEGIN {exit !(s <= 150)}'"
    check "$kind random segments p50 at most $p50_goal ms" "awk -v s='$p50' 'BEGIN {exit !(s <= $p50_goal)}'"
    check "$kind random segments p99 at most $p99_goal ms" "awk -v s='$p99' 'BEGIN {exit !(s <= $p99_goal)}'"
    if grep -q 'ffmpeg copies the play' "$served_data/server.log"; then
      echo "  TARGET MISSED: the packager served every segment (it was refused or dropped)"
      missed=1
    fi
    # 32 viewers, the server on two cores and wrk on others.
    taskset -a -p -c 0,1 "$served_pid" >/dev/null
    local before after wout gbs
    wout="$(mktemp)"
    before="$(cpu_ticks)"
    timeout $((viewers_seconds + 60)) taskset -c "2-$((cores - 1))" wrk -t4 -c32 \
      -d"${viewers_seconds}s" --timeout 30s -s "$lua" -H "Authorization: Bearer $token" "$url" >"$wout"
    after="$(cpu_ticks)"
    gbs="$(awk '/^Transfer\/sec/ {v=$2; m=1; if (v ~ /GB$/) m=2^30; else if (v ~ /MB$/) m=2^20; else if (v ~ /KB$/) m=2^10; printf "%.2f", v*m/1e9}' "$wout")"
    local rps errors
    rps="$(awk '/^Requests\/sec/ {print $2}' "$wout")"
    errors="$(grep -E 'Socket errors|Non-2xx' "$wout" || true)"
    rm -f "$wout"
    echo "  32 viewers for ${viewers_seconds} s, server on cores 0,1: ${gbs} GB/s, ${rps} segments/s," \
      "server CPU $(awk -v t=$((after - before)) -v hz="$hz" -v s="$viewers_seconds" 'BEGIN {printf "%.2f", t/hz/s}') cores${errors:+ ($errors)}"
    check "$kind 32 viewers at least 1.5 GB/s together" "awk -v s='$gbs' 'BEGIN {exit !(s >= 1.5)}'"
    check "$kind 32 viewers without an error" "[ -z \"\$errors\" ]"
  fi
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores"
case " $only " in *" MP4 "*) one_film MP4 "$mp4_id" "$segments" 5 25 1 "$media/film.mp4" ;; esac
case " $only " in *" Matroska "*) one_film Matroska "$mkv_id" "$segments" 10 50 1 "$media/film.mkv" ;; esac
case " $only " in *" FLV "*)
  echo "FFmpeg remux runs of the same film (FLV, which the packager does not read):"
  one_film FLV "$flv_id" "$run_segments" 0 0 0 "$media/film.flv" ;;
esac
if [ -n "${first_play[FLV]:-}" ]; then
  echo "the file version's first play against FFmpeg's first remux play (FLV, ${first_play[FLV]} ms):"
  for kind in MP4 Matroska; do
    [ -n "${first_play[$kind]:-}" ] || continue
    ratio="$(awk -v a="${first_play[$kind]}" -v b="${first_play[FLV]}" 'BEGIN {printf "%.2f", a / b}')"
    echo "  $kind ${first_play[$kind]} ms: ${ratio}x"
    check "$kind first play at most 0.8 of FFmpeg's" "awk -v r='$ratio' 'BEGIN {exit !(r <= 0.8)}'"
  done
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(the machine is shared with other builds: figures vary from run to run)"
exit "$missed"
