#!/usr/bin/env bash
# Progress reports through the whole route, against the real server on a
# fresh data folder with the database on disk: 200 players, one play each,
# a report every 10 s over loopback HTTP with real device sessions.
#   alone_*          for SECONDS; targets: server CPU under 5 % of one core,
#                    report p99 under 10 ms, no report failed
#   beside_writer_*  the same beside a second process committing 500-row
#                    batches every second; targets: no report failed, p99
#                    under 100 ms
#   bench/watch_reports.sh [build-dir]     (default: build)
# Environment: SECONDS_PER_PHASE (default 60). Exits 1 when a target is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vc_watch_reports vellumcast-server -j4 >/dev/null
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
chmod 700 "$data"
"$build/bench/vc_watch_reports" "$build/bin/vellumcast-server" "$data" "${SECONDS_PER_PHASE:-60}"
