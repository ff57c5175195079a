#!/usr/bin/env bash
# The first play of a film on many freshly started servers, beside FFmpeg
# alone remuxing the same span. Each round starts the real server on a new
# data folder whose movies folder holds one 1080p24 H.264 and AAC film (made
# once from a lavfi minute); as soon as the scan has filed it, a signed-in
# client asks to play it (a profile that takes both codecs but not the
# container, so both are copied) and times that very first ask, whatever
# kind of play the server answers (the whole-file VOD playlist or an event
# play): the POST, the master and media playlists, the init and segment 0's
# whole body. The server's own steps of that play ("playback start timing")
# are printed for every round, so a slow one names where its time went.
# Films (FILMS, all by default):
#   mp4-faststart   MP4, its index ahead of the media
#   mp4             MP4, its index after the media (as FFmpeg writes it)
#   mkv             Matroska, Cues last
#   mp4-2h          a two-hour MP4 whose index follows its media: 320x180
#                   pictures (cheap to make) but a film's count of samples,
#                   so its index is a film's (some 5 MB of sample tables)
# For each film one line
#   first_ask FILM: ... the slowest X ms against FFmpeg alone's median Y ms: Rx
# goal: every first ask at most 0.8 of FFmpeg alone (`-c copy` of segment
# 0's span into fMP4 HLS from the same film, the median of the runs of it
# timed in the same rounds); 0.5 for the two-hour film, whose index FFmpeg
# alone reads too, as the server should, once. FFmpeg alone runs while no
# server does (a fresh server's own start-up work, such as its encoder
# speed test, would slow it), before the server in even rounds and after it
# in odd ones, so both meet the machine's load alike; and both are timed
# the same way, by a Python clock around the ask or the process.
#   bench/first_play.sh [build-dir]     (default: build)
# Environment: RUNS (default 10 rounds a film), FILMS, FILM_MINUTES (default
# 10), ASK=vod (asks until the answer is the whole-file VOD playlist and times
# that play instead, as a server that needs a keyframe scan first answers
# it later), WORK (default a fresh temporary folder, removed at the end)
# keeps media/ between runs, SERVER (another server program),
# VC_BENCH_NO_BUILD (builds nothing). Exits 1 when a first play misses the
# goal.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
runs="${RUNS:-10}"
minutes="${FILM_MINUTES:-10}"
films="${FILMS:-mp4-faststart mp4 mkv mp4-2h}"
ask="${ASK:-first}"
if [ -n "${WORK:-}" ]; then
  work="$WORK"
  keep_work=1
else
  work="$(mktemp -d)"
  keep_work=0
fi
media="$work/media"
mkdir -p "$media"

source "$root/bench/served.sh"
ff() { nice ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# two_hour_film OUT: a two-hour MP4 of 320x180 H.264 at 24 frames a second
# (a keyframe every 2 s) and 48 kHz AAC, a lavfi minute looped; its index
# last, as FFmpeg writes it. Made only when missing.
two_hour_film() {
  local out="$1"
  [ -s "$out" ] && return 0
  echo "making a two-hour 320x180 MP4 from a lavfi minute" >&2
  ff -f lavfi -i testsrc2=size=320x180:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -c:v libx264 -threads 2 -preset veryfast -b:v 150k -maxrate 150k -bufsize 300k -g 48 \
    -keyint_min 48 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 96k "$out.minute.mp4"
  ff -stream_loop 119 -i "$out.minute.mp4" -c copy "$out.tmp.mp4"
  mv "$out.tmp.mp4" "$out"
  rm -f "$out.minute.mp4"
}
# goal_of KIND: the most a first play of the film may take, over FFmpeg
# alone.
goal_of() {
  case "$1" in
    mp4-2h) echo 0.5 ;;
    *) echo 0.8 ;;
  esac
}
# film_of KIND: the film's path, copied from the long film when missing.
film_of() {
  local kind="$1" minute="$media/long-${minutes}m.mp4" out
  if [ "$kind" = mp4-2h ]; then
    out="$media/film-120m-small.mp4"
    two_hour_film "$out"
    touch -d '-1 hour' "$out"
    echo "$out"
    return 0
  fi
  case "$kind" in
    mp4-faststart) out="$media/film-${minutes}m-faststart.mp4" ;;
    mp4) out="$media/film-${minutes}m.mp4" ;;
    mkv) out="$media/film-${minutes}m.mkv" ;;
    *) echo "first_play: no film kind $kind" >&2; exit 2 ;;
  esac
  if [ ! -s "$out" ]; then
    long_film "$minute" "$minutes"
    local flags=()
    [ "$kind" = mp4-faststart ] && flags=(-movflags +faststart)
    ff -i "$minute" -c copy "${flags[@]}" "$out.tmp.${out##*.}"
    mv "$out.tmp.${out##*.}" "$out"
  fi
  touch -d '-1 hour' "$out"
  echo "$out"
}

client="$(mktemp --suffix=.py)"
steps_py="$(mktemp --suffix=.py)"
password_file="$(mktemp)"
ref_out="$(mktemp -d)"
cleanup() {
  if [ -n "${served_pid:-}" ]; then kill "$served_pid" 2>/dev/null || true; wait "$served_pid" 2>/dev/null || true; fi
  [ -n "${served_data:-}" ] && rm -rf "$served_data"
  [ -n "${movies:-}" ] && rm -rf "$movies"
  rm -rf "$client" "$steps_py" "$password_file" "$ref_out"
  [ "$keep_work" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
echo "bench password 1234" >"$password_file"

cat >"$client" <<'PY'
# Times the first ask of a play (ASK=vod: asks until the play is the
# whole-file VOD playlist, the first asks starting the keyframe scan, and
# times that first VOD play); prints its total, its steps, segment 0's
# length in seconds, the session and the kind of play.
import json, sys, time, urllib.parse
sys.path.insert(0, sys.argv[5])
from served_client import Client

port, password_file, file_id, ask = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
c = Client(port, "owner", password_file, "first-play")
body = json.dumps({"playlist": "vod", "profile": {
    "containers": ["webm"], "videoCodecs": ["h264"], "audioCodecs": ["aac"],
    "hdr": False, "subtitleFormats": []}})

def request(method, path, data=None, headers=None):
    c.conn.request(method, path, data, {**c.auth, **(headers or {})})
    r = c.conn.getresponse()
    return r.status, r.read()

def first_uri(base, text):
    init, seg, span = None, None, None
    for line in text.decode().splitlines():
        if line.startswith("#EXT-X-MAP:"):
            init = urllib.parse.urljoin(base, line.split('URI="', 1)[1].split('"', 1)[0])
        elif line.startswith("#EXTINF:") and span is None:
            span = float(line[8:].split(",", 1)[0])
        elif line and not line.startswith("#"):
            seg = urllib.parse.urljoin(base, line)
            break
    return init, seg, span

deadline = time.monotonic() + 300
while True:
    marks = [time.perf_counter()]
    st, got = request("POST", f"/api/files/{file_id}/playback", body,
                      {"Content-Type": "application/json"})
    if st != 200:
        sys.exit(f"start: {st} {got[:300]!r}")
    d = json.loads(got)
    marks.append(time.perf_counter())
    if ask != "vod" or d.get("playlist") == "vod":
        break
    request("DELETE", f"/api/playback/{d['sessionId']}")
    if time.monotonic() > deadline:
        sys.exit("no whole-file playlist within 300 s")
    # The stopped event play's FFmpeg ends meanwhile.
    time.sleep(3)
if d.get("mode") != "remux":
    sys.exit(f"not a copied play: {d.get('mode')}")
master = d["url"]
text = c.get(master)
marks.append(time.perf_counter())
_, variant, _ = first_uri(master, text)
media = variant if variant and variant.endswith(".m3u8") else master
if media != master:
    text = c.get(media)
marks.append(time.perf_counter())
init, seg, span = first_uri(media, text)
if init:
    c.get(init)
marks.append(time.perf_counter())
c.get(seg)
marks.append(time.perf_counter())
request("DELETE", f"/api/playback/{d['sessionId']}")
steps = ",".join(f"{(b - a) * 1000:.1f}" for a, b in zip(marks, marks[1:]))
print(f"{(marks[-1] - marks[0]) * 1000:.1f} {steps} {span} {d['sessionId']} {d.get('playlist')}")
PY

cat >"$steps_py" <<'PY'
# The server's steps of one session's start, from its JSON log.
import json, sys
for line in open(sys.argv[1], errors="replace"):
    try:
        rec = json.loads(line)
    except ValueError:
        continue
    if rec.get("session") == sys.argv[2] and rec.get("msg") in (
            "playback start timing", "slow playback start"):
        steps = rec.get("steps_ms", {})
        print(f"server {rec.get('total_ms')} ms: " + ", ".join(f"{k} {v}" for k, v in steps.items()))
        break
PY

# FFmpeg alone: segment 0's span of FILM copied into fMP4 HLS, from a cold
# process, timed as the client times a first ask (the clock read in one
# Python process on either side of the run, not a process started after it).
ffmpeg_alone_ms() {
  local film="$1" span="$2"
  rm -rf "${ref_out:?}"/*
  python3 -c 'import subprocess, sys, time
t0 = time.perf_counter()
subprocess.run(sys.argv[1:], check=True)
print(f"{(time.perf_counter() - t0) * 1000:.1f}")' \
    ffmpeg -nostdin -hide_banner -loglevel error -y -i "$film" -map 0:v:0 -map 0:a:0 -c copy \
    -t "$span" -f hls -hls_time "$span" -hls_segment_type fmp4 -hls_playlist_type vod \
    "$ref_out/index.m3u8"
}

for kind in $films; do film_of "$kind" >/dev/null; done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
missed=0
for kind in $films; do
  film="$(film_of "$kind")"
  firsts=()
  refs=()
  span=""
  for round in $(seq "$runs"); do
    # Even rounds time FFmpeg alone first, over segment 0's span as the
    # round before served it.
    ref=""
    if ((round % 2 == 0)) && [ -n "$span" ]; then
      cat "$film" >/dev/null
      ref="$(ffmpeg_alone_ms "$film" "$span")"
    fi
    movies="$(mktemp -d)"
    name="$movies/Glass Orchard (1999).${film##*.}"
    ln -f "$film" "$name" 2>/dev/null || cp "$film" "$name"
    cat "$film" >/dev/null
    serve_fresh first_play VELLUMCAST_MOVIES_PATH="$movies" VELLUMCAST_LOG_LEVEL=debug \
      VELLUMCAST_LOG_FORMAT=json VELLUMCAST_TRANSCODE_MIN_FREE_BYTES=0
    trap cleanup EXIT
    id=""
    for _ in $(seq 1200); do
      id="$(python3 - "$served_data/vellumcast.db" <<'PY' 2>/dev/null || true
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=5)
row = db.execute("SELECT id FROM media_files WHERE status = 'present' AND probe IS NOT NULL").fetchone()
print(row[0] if row else "")
PY
)"
      [ -n "$id" ] && break
      sleep 0.05
    done
    [ -n "$id" ] || { echo "first_play: the scan filed no film" >&2; exit 1; }
    out="$(timeout 600 python3 "$client" "${url##*:}" "$password_file" "$id" "$ask" "$root/bench")" ||
      { echo "first_play: the client failed: $out" >&2; exit 1; }
    read -r total steps span session playlist <<<"$out"
    server_steps="$(python3 "$steps_py" "$served_data/server.log" "$session")"
    kill "$served_pid" 2>/dev/null || true
    wait "$served_pid" 2>/dev/null || true
    served_pid=""
    rm -rf "$served_data" "$movies"
    served_data=""
    movies=""
    if [ -z "$ref" ]; then
      cat "$film" >/dev/null
      ref="$(ffmpeg_alone_ms "$film" "$span")"
    fi
    firsts+=("$total")
    refs+=("$ref")
    echo "$kind round $round: first $playlist play ${total} ms (POST, master, media playlist, init," \
      "segment 0: ${steps//,/, } ms); FFmpeg alone ${ref} ms; $server_steps"
  done
  median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  ref_median="$(median "${refs[@]}")"
  worst="$(printf '%s\n' "${firsts[@]}" | sort -n | tail -1)"
  ratio="$(awk -v a="$worst" -v b="$ref_median" 'BEGIN {printf "%.2f", a / b}')"
  echo "first_ask $kind: ${firsts[*]} ms (median $(median "${firsts[@]}") ms; FFmpeg alone ${refs[*]} ms);" \
    "the slowest ${worst} ms against FFmpeg alone's median ${ref_median} ms: ${ratio}x"
  goal="$(goal_of "$kind")"
  if awk -v r="$ratio" -v g="$goal" 'BEGIN {exit !(r <= g)}'; then
    echo "  target met: every first play of the $kind film at most $goal of FFmpeg alone"
  else
    echo "  TARGET MISSED: every first play of the $kind film at most $goal of FFmpeg alone"
    missed=1
  fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$missed"
