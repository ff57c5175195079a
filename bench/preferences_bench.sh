#!/usr/bin/env bash
# Load test of GET /api/me/preferences on the real server over loopback: a
# fresh data folder, the owner made by first-run setup as a device (bearer
# token), then wrk over 16 keep-alive connections. Targets: at least 5,000
# requests/s and p99 under 10 ms.
#   bench/preferences_bench.sh [build-dir]     (default: build)
# Environment: DURATION (wrk seconds, default 10), THREADS (wrk, default 4).
# Exits 1 when a target is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
duration="${DURATION:-10}"
threads="${THREADS:-4}"
source "$root/bench/served.sh"
serve_fresh preferences_bench
curl -fs -H "Authorization: Bearer $token" "$url/api/me/preferences" >/dev/null

out="$(mktemp)"
timeout $(( duration + 30 )) wrk -t"$threads" -c16 -d"${duration}s" --latency \
  -H "Authorization: Bearer $token" "$url/api/me/preferences" >"$out"
rps="$(awk '/^Requests\/sec/ {print $2}' "$out")"
p99="$(awk '$1 == "99%" {print $2}' "$out")"
errors="$(grep -E 'Socket errors|Non-2xx' "$out" || true)"
rm -f "$out"
echo "GET /api/me/preferences, 16 connections: ${rps} requests/s, p99 ${p99}${errors:+ ($errors)}"
p99_ms="$(echo "$p99" | awk '/us$/ {print $1/1000; next} /ms$/ {print $1+0; next} /s$/ {print $1*1000; next} {print 1e9}')"
missed=0
check() { if eval "$2"; then echo "  target met: $1"; else echo "  TARGET MISSED: $1"; missed=1; fi; }
check "at least 5000 requests/s" "awk -v r='$rps' 'BEGIN {exit !(r >= 5000)}'"
check "p99 under 10 ms" "awk -v p='$p99_ms' 'BEGIN {exit !(p < 10)}'"
check "no socket errors or failed answers" "[ -z \"\$errors\" ]"
exit "$missed"
