#!/usr/bin/env bash
# An offline download at 480p on the real server over loopback against
# FFmpeg alone making the same output from the same source: MINUTES of
# 1080p24 H.264 (8 Mb/s) and stereo AAC, looped from one lavfi minute, in
# a fresh data folder whose owner is made by first-run setup as a device
# (bearer token). The device's profile takes H.264 and AAC in MP4, so the
# 480 step converts the picture.
# - A download: POST /api/files/{id}/offline (quality 480), then the master
#   and media playlists, the init and every segment in order over one
#   connection, as a device fetches them (waiting out a 503's Retry-After),
#   timed from the POST to the last segment's last byte. The status route
#   (GET /api/offline/downloads) then gives its transfer's progress (1 once
#   fetched whole) and FFmpeg's speed, and a sync marking it downloaded
#   completes it and ends its session.
# - FFmpeg alone: the very arguments the server ran for that download (a
#   wrapper around ffmpeg records every run the server starts), at the
#   niceness the server gives downloads (+10), into a folder of its own.
# The two alternate, RUNS of each; the medians are printed in seconds and
# × real time (media duration / wall time), with server/FFmpeg.
# Goal: the download keeps FFmpeg alone's speed (ratio about 1.0, at most
# 1.10). Other builds share the machine, so the figures move from run to
# run; exits 1 when the goal is missed.
#   bench/offline_download.sh [build-dir]     (default: build)
# Environment: MINUTES (the source's length, default 2), RUNS (default 3),
# WORK (default a fresh temporary folder, removed at the end) keeps media/
# between runs (it keeps the length it was first made with), SERVER (a
# server program to run instead of the build's).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
minutes="${MINUTES:-2}"
runs="${RUNS:-3}"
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
ffmpeg="$(command -v ffmpeg)" || { echo "offline_download: ffmpeg is not installed" >&2; exit 1; }
recorded="$(mktemp -d)"
cleanup_work() {
  rm -rf "$recorded"
  [ "$keep_work" = 1 ] || rm -rf "$work"
}
trap cleanup_work EXIT

ff() { "$ffmpeg" -nostdin -hide_banner -loglevel error -y "$@"; }
if [ ! -s "$media/film.mkv" ]; then
  echo "making a ${minutes}-minute 1080p24 film from an 8 Mb/s minute" >&2
  ff -f lavfi -i testsrc2=size=1920x1080:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -c:v libx264 -preset veryfast -b:v 8M -maxrate 8M -bufsize 16M -g 48 -keyint_min 48 \
    -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k "$media/minute.mkv"
  ff -stream_loop $(( minutes - 1 )) -i "$media/minute.mkv" -c copy "$media/film.tmp.mkv"
  mv "$media/film.tmp.mkv" "$media/film.mkv"
  rm -f "$media/minute.mkv"
fi
# The scan files only what has stood still a while; a hard link keeps the
# media for the next run while the data folder is new.
touch -d '-1 hour' "$media/film.mkv"
ln -f "$media/film.mkv" "$movies/Lantern Field (2019).mkv"
cat "$media/film.mkv" >/dev/null  # a first read is the disk's speed, not ours

# Every FFmpeg run the server starts leaves its arguments here, NUL-separated,
# one file a run; exec keeps the server's child the FFmpeg process itself.
cat >"$recorded/ffmpeg" <<SH
#!/bin/sh
printf '%s\\0' "\$@" >"$recorded/args.\$\$"
exec "$ffmpeg" "\$@"
SH
chmod +x "$recorded/ffmpeg"

source "$root/bench/served.sh"
serve_fresh offline_download VELLUMCAST_MOVIES_PATH="$movies" \
  VELLUMCAST_FFMPEG_PATH="$recorded/ffmpeg" VELLUMCAST_LOG_FORMAT=json
trap 'if [ -n "$served_pid" ]; then kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null; fi; rm -rf "$served_data"; cleanup_work' EXIT

# The scan files the movie; its row id is read from the database.
file_id=""
for _ in $(seq 1200); do
  file_id="$(python3 - "$served_data/vellumcast.db" <<'PY' 2>/dev/null || true
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, timeout=5)
row = db.execute("SELECT id FROM media_files WHERE status = 'present' "
                 "AND path LIKE '%Lantern Field%' AND probe IS NOT NULL").fetchone()
print(row[0] if row else "")
PY
)"
  [ -n "$file_id" ] && break
  sleep 0.1
done
[ -n "$file_id" ] || { echo "offline_download: the scan filed no movie" >&2; exit 1; }

timeout $(( runs * (minutes * 60 + 120) + 120 )) python3 - "${url##*:}" "$token" "$file_id" \
  "$runs" "$recorded" "$ffmpeg" "$served_pid" "$served_data/server.log" <<'PY'
import http.client, json, os, statistics, subprocess, sys, tempfile, time

port, token, file_id, runs, recorded, ffmpeg, server_pid, server_log = sys.argv[1:9]
port, runs, server_pid = int(port), int(runs), int(server_pid)
auth = {"Authorization": f"Bearer {token}"}
client = {"deviceId": "offline-bench", "name": "bench phone"}
profile = {"containers": ["mp4"], "videoCodecs": ["h264"], "audioCodecs": ["aac"],
           "hdr": False, "subtitleFormats": []}


def fail(what):
    print(f"offline_download: {what}", file=sys.stderr)
    sys.exit(2)


def ask(conn, method, path, body=None):
    headers = {"User-Agent": "offline-download-bench", **auth}
    if body is not None:
        headers["Content-Type"] = "application/json"
        body = json.dumps(body)
    conn.request(method, path, body, headers)
    resp = conn.getresponse()
    return resp.status, resp.getheader("Retry-After"), resp.read()


def server_children():
    """The server's FFmpeg and ffprobe processes now (and the wrapper's sh
    before its exec)."""
    out = []
    for task in os.listdir(f"/proc/{server_pid}/task"):
        try:
            with open(f"/proc/{server_pid}/task/{task}/children") as f:
                out += f.read().split()
        except OSError:
            pass
    names = []
    for pid in out:
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [n for n in names if n.startswith("ff") or n == "sh"]


def wait_quiet(limit=120):
    """Until the server has run no FFmpeg for a second (its background work
    after a download, a scan's probes), at most `limit` seconds."""
    quiet_since = time.monotonic()
    deadline = quiet_since + limit
    while time.monotonic() < deadline:
        if server_children():
            quiet_since = time.monotonic()
        elif time.monotonic() - quiet_since >= 1:
            return True
        time.sleep(0.1)
    return False


def wait_detection(limit=120):
    """Until the transcoder's detection has ended with the processor's speed
    measured: the measure starts again whenever a conversion cuts it short,
    so it would run beside an FFmpeg-alone run."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        caps = None
        with open(server_log, errors="replace") as f:
            for line in f:
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                if rec.get("msg") == "transcoder speed on the processor":
                    return True
                if rec.get("msg") == "transcoder":
                    caps = rec
        if caps and (caps.get("hwaccel") != "software" or float(caps.get("speed_1080p", 0)) > 0):
            return True
        time.sleep(0.2)
    return False


def records():
    return {n for n in os.listdir(recorded) if n.startswith("args.")}


def args_of(name):
    with open(os.path.join(recorded, name), "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
status, _, answer = ask(conn, "POST", f"/api/files/{file_id}/offline/plan", {"profile": profile})
if status != 200:
    fail(f"plan answered {status}: {answer[:200]!r}")
plan = json.loads(answer)
duration_s = plan["durationMs"] / 1000
step = next((q for q in plan["qualities"] if q["quality"] == "480"), None)
if step is None:
    fail("the plan has no 480 quality")
v, a = step["video"], step["audio"]
print(f"source: {duration_s:.0f} s of 1080p24 H.264 and AAC; 480: {step['mode']} "
      f"(video {'copy' if v.get('copy') else v.get('codec')} {v.get('width')}x{v.get('height')}, "
      f"audio {'copy' if a.get('copy') else a.get('codec')})")


def fetch(conn, path, counts):
    """A device's fetch: it waits out a 503's Retry-After and asks again."""
    while True:
        status, retry, body = ask(conn, "GET", path)
        if status == 503:
            counts["retries"] += 1
            time.sleep(float(retry or 1))
            continue
        if status != 200:
            fail(f"GET {path} answered {status}: {body[:200]!r}")
        counts["bytes"] += len(body)
        return body


def uris(playlist):
    out = []
    for line in playlist.decode().splitlines():
        if line.startswith("#EXT-X-MAP:URI="):
            out.append(line.split("=", 1)[1].strip('"'))
        elif line and not line.startswith("#"):
            out.append(line)
    return out


def server_run():
    before = records()
    counts = {"bytes": 0, "retries": 0, "segments": 0}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    start = time.perf_counter()
    status, _, answer = ask(conn, "POST", f"/api/files/{file_id}/offline",
                            {"profile": profile, "quality": "480", "client": client})
    if status != 201:
        fail(f"create answered {status}: {answer[:200]!r}")
    made = json.loads(answer)
    if made["protocol"] != "hls":
        fail(f"the 480 download is {made['protocol']}, not hls")
    base = made["url"].rsplit("/", 1)[0]
    master = fetch(conn, made["url"], counts)
    for media in [u for u in uris(master) if u.endswith(".m3u8")]:
        for name in uris(fetch(conn, f"{base}/{media}", counts)):
            fetch(conn, f"{base}/{name}", counts)
            counts["segments"] += name.endswith(".m4s")
    took = time.perf_counter() - start

    status, _, answer = ask(conn, "GET", "/api/offline/downloads")
    listed = json.loads(answer) if status == 200 else {}
    transfer = next((t for t in listed.get("transfers", []) if t["downloadId"] == made["id"]), None)
    if transfer is None:
        fail(f"the status route shows no transfer of {made['id']}")
    status, _, answer = ask(conn, "POST", "/api/offline/sync", {
        "client": client, "sentAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "downloads": [{"id": made["id"], "deviceState": "downloaded",
                       "sizeBytes": counts["bytes"]}]})
    synced = json.loads(answer) if status == 200 else {}
    done = next((d for d in synced.get("downloads", []) if d["id"] == made["id"]), {})
    if not done.get("completedAt"):
        fail(f"the sync did not complete {made['id']}: {status} {answer[:200]!r}")
    conn.close()

    dir_mark = f"/o-{made['id']}-"
    ran = []
    for name in sorted(records() - before,
                       key=lambda n: os.stat(os.path.join(recorded, n)).st_mtime_ns):
        args = args_of(name)
        if "-hls_segment_filename" in args and any(dir_mark in x for x in args):
            ran.append(args)
    if not ran:
        fail(f"no FFmpeg run of {made['id']} was recorded")
    return took, counts, transfer, ran


def reference_run(args):
    """FFmpeg alone with the server's arguments, its session folder swapped
    for a new one."""
    at = args.index("-hls_segment_filename")
    session_dir = os.path.dirname(args[at + 1])
    with tempfile.TemporaryDirectory() as out_dir:
        argv = [ffmpeg] + [x.replace(session_dir, out_dir) for x in args]
        before = records()
        start = time.perf_counter()
        done = subprocess.run(argv, cwd=out_dir, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, preexec_fn=lambda: os.nice(10))
        took = time.perf_counter() - start
        if done.returncode != 0:
            fail(f"FFmpeg alone failed: {done.stderr.decode(errors='replace')[-400:]}")
        size = sum(os.path.getsize(os.path.join(out_dir, n)) for n in os.listdir(out_dir)
                   if n.endswith(".m4s") or n.endswith("-init.mp4"))
        beside = len(records() - before)
    return took, size, beside


if not wait_detection():
    print("  (the transcoder's detection had not ended after 2 minutes)")
if not wait_quiet():
    print("  (the server kept running FFmpeg before the first run)")
server_s, ffmpeg_s = [], []
for i in range(1, runs + 1):
    if i > 1 and not wait_quiet():
        print("  (the server kept running FFmpeg before the download)")
    took, counts, transfer, ran = server_run()
    server_s.append(took)
    speed = transfer.get("speed")
    print(f"server run {i}: {took:.2f} s ({duration_s / took:.2f}× real time), "
          f"{counts['segments']} segments, {counts['bytes'] / 1e6:.1f} MB, "
          f"{len(ran)} FFmpeg run{'s' if len(ran) != 1 else ''}"
          + (f", {counts['retries']} 503 answers waited out" if counts["retries"] else "")
          + f"; status route: progress {transfer['progress']:.2f}"
          + (f", FFmpeg speed {speed:.1f}×" if speed else ""))
    if transfer["progress"] < 0.999:
        print("  (the status route does not show the download fetched whole)")
    if not wait_quiet():
        print("  (the server kept running FFmpeg after the download)")
    took, size, beside = reference_run(ran[0])
    ffmpeg_s.append(took)
    print(f"FFmpeg alone run {i}: {took:.2f} s ({duration_s / took:.2f}× real time), "
          f"{size / 1e6:.1f} MB"
          + (f" (the server started {beside} FFmpeg runs meanwhile)" if beside else ""))

server_m, ffmpeg_m = statistics.median(server_s), statistics.median(ffmpeg_s)
ratio = server_m / ffmpeg_m
print()
print(f"{'480p offline download':<24}{'seconds':>10}{'× real time':>14}")
print(f"{'server':<24}{server_m:>10.2f}{duration_s / server_m:>13.2f}×")
print(f"{'FFmpeg alone':<24}{ffmpeg_m:>10.2f}{duration_s / ffmpeg_m:>13.2f}×")
print(f"server/FFmpeg: {ratio:.3f} (medians of {runs})")
met = ratio <= 1.10
print(f"  {'target met' if met else 'TARGET MISSED'}: the download at most 1.10 × FFmpeg alone's time")
print("(the machine is shared with other builds: figures vary from run to run)")
sys.exit(0 if met else 1)
PY
