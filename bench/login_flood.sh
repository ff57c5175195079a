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
command -v wrk >/dev/null || { echo "login_flood: wrk is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "login_flood: curl is not installed" >&2; exit 1; }
cmake --build "$build" --target vellumcast-server >/dev/null

data="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$data"
}
trap cleanup EXIT
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
VELLUMCAST_DATA_DIR="$data" VELLUMCAST_HOST=127.0.0.1 VELLUMCAST_PORT="$port" \
  VELLUMCAST_TRUSTED_PROXIES=127.0.0.1/32 \
  "$build/bin/vellumcast-server" serve >"$data/server.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  curl -fs "http://127.0.0.1:$port/api/server" >/dev/null 2>&1 && break
  sleep 0.05
done
token="$(curl -fs -H 'Content-Type: application/json' \
  -d '{"name":"owner","password":"bench password 1234","client":{"deviceId":"flood-bench","name":"bench"}}' \
  "http://127.0.0.1:$port/api/setup" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
[ -n "$token" ] || { echo "login_flood: first-run setup gave no token" >&2; exit 1; }
url="http://127.0.0.1:$port"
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
