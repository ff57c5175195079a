#!/usr/bin/env bash
# The desktop tray's own resident memory while it runs the server as the
# signed-in user's child: the tray started on a fresh data folder with its
# desktop layer (under Xvfb, a virtual display, when no display is set),
# read once the child server answers and SETTLE seconds more have passed.
# Prints the tray's VmRSS with its anonymous and file-backed parts, and the
# child server's beside it (not counted). Goal: the tray at most 40 MB.
#   bench/tray_rss.sh [build-dir]     (default: build)
# Environment: SETTLE (seconds, default 5), VC_BENCH_NO_BUILD (set: runs
# what the build folder holds, as scripts/bench --no-build asks).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
settle="${SETTLE:-5}"
[ -n "${VC_BENCH_SMOKE:-}" ] && settle=0
command -v curl >/dev/null || { echo "tray_rss: curl is not installed" >&2; exit 1; }
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vellumcast-tray vellumcast-server >/dev/null
bin="$build/bin/vellumcast-tray"
[ -x "$bin" ] || { echo "tray_rss: $bin is not built" >&2; exit 1; }

work="$(mktemp -d)"
tray=""
child=""
xvfb=""
cleanup() {
  if [ -n "$tray" ]; then kill "$tray" 2>/dev/null && wait "$tray" 2>/dev/null || true; fi
  # The tray stops its child as it quits; one left behind is stopped here.
  if [ -n "$child" ]; then kill "$child" 2>/dev/null || true; fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if command -v Xvfb >/dev/null; then
    Xvfb -displayfd 3 -nolisten tcp >"$work/xvfb.log" 2>&1 3>"$work/display" &
    xvfb=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    export DISPLAY=":$(head -1 "$work/display")"
  else
    echo "tray_rss: Xvfb is not installed: the text layer stands in for the desktop one"
    export VELLUMCAST_TRAY_UI=text
  fi
fi

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" "$bin" -data-dir "$work/data" \
  -port "$port" -no-browser >"$work/tray.log" 2>&1 &
tray=$!
for _ in $(seq 600); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/api/server" && break
  kill -0 "$tray" 2>/dev/null || { echo "tray_rss: the tray exited:" >&2; cat "$work/tray.log" >&2; exit 1; }
  sleep 0.05
done
curl -fs -o /dev/null "http://127.0.0.1:$port/api/server" ||
  { echo "tray_rss: the child server never answered:" >&2; cat "$work/tray.log" >&2; exit 1; }
sleep "$settle"

mb() { awk -v k="$2:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
child="$(cat "/proc/$tray/task/$tray/children" 2>/dev/null | awk '{print $1}')"
echo "tray_rss_mb $(mb "$tray" VmRSS) (anonymous $(mb "$tray" RssAnon) MB, files $(mb "$tray" RssFile) MB, peak $(mb "$tray" VmHWM) MB; goal at most 40 MB)"
[ -n "$child" ] && echo "child server: $(mb "$child" VmRSS) MB (not counted)"
exit 0
