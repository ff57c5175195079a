#!/usr/bin/env bash
# Writes server/cmd/server/hot_code.txt, the order the server's link lays
# its code out in: the browse walk of catalogue_rss.sh runs with the server
# under callgrind, which counts after each phase the functions it ran, and
# bench/code_order.py lists the walk's, busiest first, then the idle server's,
# then the warm-up's, then what start-up and the stop ran.
# The code requests run then sits on a few dense pages, where it would
# otherwise be spread over the whole program and the kernel would map
# 64 KiB around each page it touches. Run it again after a change that
# moves much of the request code; a function the file does not name is
# only laid out after the ones it does.
#   bench/code_order.sh [build-dir]       (default: build; needs valgrind)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
command -v valgrind >/dev/null || { echo "code_order: valgrind is not installed" >&2; exit 1; }
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vellumcast-server >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A copy: the next link may replace the build's program while it runs.
cp "$build/bin/vellumcast-server" "$work/server"
cat >"$work/run" <<RUN
#!/bin/sh
exec valgrind --tool=callgrind --demangle=no --dump-line=no --compress-strings=no \
  --compress-pos=no --callgrind-out-file="$work/counts" "$work/server" "\$@"
RUN
cat >"$work/dump" <<DUMP
#!/bin/sh
callgrind_control -d "\$1" >/dev/null 2>&1 && echo "\$2" >>"$work/phases"
DUMP
chmod +x "$work/run" "$work/dump"
# At the default log level, so the request lines' code is counted too.
SERVER="$work/run" VC_RSS_PROBE="$work/dump" VC_RSS_WAIT=900 VC_RSS_ENV=VELLUMCAST_LOG_LEVEL=info \
  "$root/bench/catalogue_rss.sh" "$build"
python3 "$root/bench/code_order.py" "$work/server" "$work/phases" "$work/counts" \
  >"$work/hot_code.txt"
mv "$work/hot_code.txt" "$root/server/cmd/server/hot_code.txt"
echo "code_order: wrote server/cmd/server/hot_code.txt"
