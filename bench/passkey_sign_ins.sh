#!/usr/bin/env bash
# Passkey sign-ins and pairing polls on the real server over loopback, which
# trusts 127.0.0.1 as a proxy so that every request comes from an address of
# its own (X-Forwarded-For):
#  1. passkey sign-ins (options, the software authenticator's signature,
#     login) over 8 connections; target at least 500 per second, no answer
#     of 500 or above;
#  2. 500 devices waiting on pairing codes, each polling its claim every
#     2 s (250 polls a second, spread over 8 connections); target p99 at
#     most 2 ms, no answer of 500 or above.
#   bench/passkey_sign_ins.sh [build-dir]     (default: build)
# Environment: DURATION (seconds per part, default 10). Exits 1 when a
# target is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
duration="${DURATION:-10}"
source "$root/bench/served.sh"
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vc_passkey_sign_ins >/dev/null
serve_fresh passkey_sign_ins VELLUMCAST_TRUSTED_PROXIES=127.0.0.1/32

sign_ins="$("$build/bench/vc_passkey_sign_ins" "$url" "bench password 1234" "$duration")"
echo "$sign_ins"
rate="$(echo "$sign_ins" | awk '{print $3}')"
sign_in_5xx="$(echo "$sign_ins" | awk '{print $(NF-5)}')"

secrets="$(mktemp)"
for i in $(seq 500); do
  curl -fs -H 'Content-Type: application/json' -H "X-Forwarded-For: 10.9.$((i / 250)).$((i % 250 + 1))" \
    -d "{\"client\":{\"deviceId\":\"tv$i\",\"name\":\"TV $i\"}}" "$url/api/auth/pair" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["secret"])' >>"$secrets"
done
lua="$(mktemp --suffix=.lua)"
{
  echo "local secrets = {"
  sed 's/.*/"&",/' "$secrets"
  echo "}"
  cat <<'LUA'
local n = 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) n = math.random(1, #secrets) fivexx = 0 end
function request()
  n = n % #secrets + 1
  return wrk.format("POST", "/api/auth/pair/claim", { ["Content-Type"] = "application/json",
    ["X-Forwarded-For"] = "10.9.9." .. (n % 250 + 1) }, '{"secret":"' .. secrets[n] .. '"}')
end
-- 8 connections, one poll every 32 ms each: 250 a second.
function delay() return 32 end
function response(status) if status >= 500 then fivexx = fivexx + 1 end end
function done()
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("fivexx") end
  print("5xx " .. total)
end
LUA
} >"$lua"
polls="$(mktemp)"
timeout $(( duration + 30 )) wrk -t2 -c8 -d"${duration}s" --latency -s "$lua" "$url" >"$polls"
poll_rps="$(awk '/^Requests\/sec/ {print $2}' "$polls")"
poll_p99="$(awk '$1 == "99%" {print $2}' "$polls")"
poll_5xx="$(awk '$1 == "5xx" {print $2}' "$polls")"
rm -f "$secrets" "$lua" "$polls"
echo "pairing claims of 500 devices polling every 2 s: ${poll_rps} requests/s, p99 ${poll_p99}, ${poll_5xx:-?} of 500 or above"
p99_ms="$(echo "$poll_p99" | awk '/us$/ {print $1/1000; next} /ms$/ {print $1+0; next} /s$/ {print $1*1000; next} {print 1e9}')"
missed=0
check() { if eval "$2"; then echo "  target met: $1"; else echo "  TARGET MISSED: $1"; missed=1; fi; }
check "at least 500 passkey sign-ins a second" "awk -v r='$rate' 'BEGIN {exit !(r >= 500)}'"
check "claims' p99 at most 2 ms" "awk -v p='$p99_ms' 'BEGIN {exit !(p <= 2)}'"
check "no answer of 500 or above" "[ '${sign_in_5xx:-1}' = 0 ] && [ '${poll_5xx:-1}' = 0 ]"
exit "$missed"
