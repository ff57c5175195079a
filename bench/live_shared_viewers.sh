#!/usr/bin/env bash
# Eight live viewers of two channels (four rooms on each, all at one output)
# on the real server over the fake tuner's 1080i MPEG-2 channels, once with
# shared sources on and once off (the reference: one encoder per viewer;
# run second, so its load does not spill into the shared run).
# Per mode: each viewer's time from its start request to its first segment
# served (or how it failed), the live encoder runs the server started and
# the most live encoder processes running at once. Goals with sharing on:
# two encoder runs, and every viewer plays within the 20 s start deadline.
#   bench/live_shared_viewers.sh [build-dir]     (default: build)
# Environment: QUALITY (default 1080), MODES (default "true false"),
# SERVER (another server program). Exits 1 when a goal is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
quality="${QUALITY:-1080}"
modes="${MODES:-true false}"
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vellumcast-fake-tuner >/dev/null
work="$(mktemp -d)"
tuner_pid=""
cleanup_work() {
  if [ -n "$tuner_pid" ]; then kill "$tuner_pid" 2>/dev/null; wait "$tuner_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup_work EXIT

# The fake tuner (a tuner for each viewer, so that the reference has its
# own streams; clips made with FFmpeg) prints its redirect first.
mkfifo "$work/tuner.out"
"$build/bin/vellumcast-fake-tuner" --tuners 8 >"$work/tuner.out" &
tuner_pid=$!
exec 3<"$work/tuner.out"
read -r connect <&3
connect="${connect#*=}"

source "$root/bench/served.sh"
failed=0
printf 'load before: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
for share in $modes; do
  # The server's FFmpeg notes each live encoder run, then is FFmpeg.
  runs="$work/runs-$share"
  : >"$runs"
  printf '#!/bin/sh\ncase "$*" in *live.m3u8*) echo run >> "%s";; esac\nexec ffmpeg "$@"\n' \
    "$runs" >"$work/ffmpeg-$share"
  chmod 755 "$work/ffmpeg-$share"
  # Room for eight conversions: the limit the server would measure on a
  # loaded machine is not what is compared here.
  serve_fresh live_shared_viewers VELLUMCAST_LIVE_TV_CONNECT_TO="$connect" \
    VELLUMCAST_LIVE_TV_SHARE_SOURCES="$share" VELLUMCAST_FFMPEG_PATH="$work/ffmpeg-$share" \
    VELLUMCAST_TRANSCODE_MAX_SESSIONS=8
  # serve_fresh's own trap, and the tuner's.
  trap 'if [ -n "$served_pid" ]; then kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null; fi; rm -rf "$served_data"; cleanup_work' EXIT
  settled "$served_pid"
  auth="Authorization: Bearer $token"
  curl -fs -H "$auth" -H 'Content-Type: application/json' \
    -d '{"address":"192.168.77.2","name":"Den"}' "$url/api/settings/live-tv/sources" >/dev/null
  # The most encoders at once, sampled while the viewers start.
  peak="$work/peak-$share"
  echo 0 >"$peak"
  (
    most=0
    while kill -0 "$served_pid" 2>/dev/null; do
      n="$(pgrep -P "$served_pid" -f 'live\.m3u8' | wc -l || true)"
      if ((n > most)); then most=$n; echo "$most" >"$peak"; fi
      sleep 0.2
    done
  ) &
  sampler=$!
  set +e
  python3 - "$url" "$token" "$quality" "$share" <<'PY'
import json, sys, threading, time, urllib.request

url, token, quality, share = sys.argv[1:5]
auth = {"Authorization": "Bearer " + token}

def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    headers = dict(auth)
    if data is not None:
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(url + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()

_, body = call("GET", "/api/live-tv/channels")
channels = {c["number"]: c["id"] for c in json.loads(body)["items"]}
numbers = ["5.1", "7.1"]
profile = {"segmentFormats": ["mpegts"], "videoCodecs": ["h264"], "audioCodecs": ["aac"]}
results = [None] * 8

def viewer(i):
    t0 = time.monotonic()
    status, body = call("POST", "/api/live-tv/sessions", {
        "channelId": channels[numbers[i % 2]], "requestId": f"room{i}",
        "quality": quality, "profile": profile})
    if status != 200:
        results[i] = (None, f"start {status}: {body[:80]!r}")
        return
    sid = json.loads(body)["id"]
    state = "starting"
    while state == "starting" and time.monotonic() - t0 < 40:
        _, body = call("GET", f"/api/live-tv/sessions/{sid}?waitMs=10000")
        view = json.loads(body)
        state = view.get("state", "")
    if state != "playing":
        results[i] = (None, f"{state}/{view.get('reason', '')}")
        return
    while time.monotonic() - t0 < 40:
        status, body = call("GET", f"/api/live-tv/sessions/{sid}/hls/live.m3u8")
        names = [l for l in body.decode(errors="replace").splitlines() if l.startswith("segment-")]
        if status == 200 and names:
            status, seg = call("GET", f"/api/live-tv/sessions/{sid}/hls/{names[0]}")
            if status == 200 and seg:
                results[i] = (time.monotonic() - t0, "")
                return
        time.sleep(0.1)
    results[i] = (None, "no segment")

threads = [threading.Thread(target=viewer, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
ok = [r[0] for r in results if r[0] is not None]
print(f"share_sources={share}: quality {quality}, 8 viewers of 2 channels")
for i, (took, why) in enumerate(results):
    print(f"  viewer {i} ({numbers[i % 2]}): " + (f"first segment {took:.2f} s" if took is not None else why))
if ok:
    ok.sort()
    print(f"  played {len(ok)}/8; first segment median {ok[len(ok) // 2]:.2f} s, slowest {ok[-1]:.2f} s")
else:
    print("  played 0/8")
sys.exit(0 if len(ok) == 8 and max(ok) <= 20 else 1)
PY
  played=$?
  set -e
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
  printf '  encoder runs %s, most at once %s; load %s\n' "$(wc -l <"$runs")" "$(cat "$peak")" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$share" = true ]; then
    ((played == 0)) || { echo "  goal missed: every viewer plays within 20 s"; failed=1; }
    [ "$(wc -l <"$runs")" -eq 2 ] || { echo "  goal missed: two encoder runs"; failed=1; }
  fi
  kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null || true
  served_pid=""
  rm -rf "$served_data"
done
exit "$failed"
