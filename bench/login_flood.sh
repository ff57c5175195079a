#!/usr/bin/env bash
# Sign-in flood on the real server over loopback: 32 connections of wrong
# passwords from random addresses (a trusted proxy passes X-Forwarded-For)
# while 8 connections read an authenticated route with a bearer token.
# Targets: the readers' p99 under 50 ms, and no answer of 500 or above on
# either side (the flood is answered 401 or 429, never with a server error).
#   bench/login_flood.sh [build-dir]     (default: build)
# Environment: DURATION (wrk seconds, default 10). Exits 1 when a target is
# missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
duration="${DURATION:-10}"
source "$root/bench/served.sh"
serve_fresh login_flood VELLUMCAST_TRUSTED_PROXIES=127.0.0.1/32
curl -fs -H "Authorization: Bearer $token" "$url/api/auth/sessions" >/dev/null

flood_out="$(mktemp)"
read_out="$(mktemp)"
timeout $(( duration + 30 )) wrk -t4 -c32 -d"${duration}s" -s "$root/bench/login_flood.lua" \
  "$url" -- flood >"$flood_out" &
flood_pid=$!
timeout $(( duration + 30 )) wrk -t2 -c8 -d"${duration}s" --latency -s "$root/bench/login_flood.lua" \
  -H "Authorization: Bearer $token" "$url/api/auth/sessions" >"$read_out"
wait "$flood_pid"

flood_rps="$(awk '/^Requests\/sec/ {print $2}' "$flood_out")"
flood_5xx="$(awk '$1 == "5xx" {print $2}' "$flood_out")"
read_rps="$(awk '/^Requests\/sec/ {print $2}' "$read_out")"
read_p99="$(awk '$1 == "99%" {print $2}' "$read_out")"
read_5xx="$(awk '$1 == "5xx" {print $2}' "$read_out")"
read_non2xx="$(awk '/Non-2xx/ {print $NF}' "$read_out")"
rm -f "$flood_out" "$read_out"
echo "sign-in flood, 32 connections: ${flood_rps} requests/s, ${flood_5xx:-?} answers of 500 or above"
echo "authenticated reads, 8 connections: ${read_rps} requests/s, p99 ${read_p99}, ${read_5xx:-?} of 500 or above${read_non2xx:+, $read_non2xx not 2xx}"
p99_ms="$(echo "$read_p99" | awk '/us$/ {print $1/1000; next} /ms$/ {print $1+0; next} /s$/ {print $1*1000; next} {print 1e9}')"
missed=0
check() { if eval "$2"; then echo "  target met: $1"; else echo "  TARGET MISSED: $1"; missed=1; fi; }
check "readers' p99 under 50 ms" "awk -v p='$p99_ms' 'BEGIN {exit !(p < 50)}'"
check "no answer of 500 or above" "[ '${flood_5xx:-1}' = 0 ] && [ '${read_5xx:-1}' = 0 ]"
check "every read answered 200" "[ -z '$read_non2xx' ]"
exit "$missed"
