#!/usr/bin/env bash
# The sign-in status every client reads first, and cast tokens, on the real
# server over loopback with 16 connections:
#  1. GET /api/auth/status anonymously: target at least 10,000 a second;
#  2. the same signed in: at least 5,000 a second, p99 at most 5 ms (the
#     site's passkey answer comes from the cache);
#  3. POST /api/auth/cast-token with the session, the interface list read
#     on every call: at least 5,000 a second.
# No answer of 400 or above in any part.
#   bench/auth_status.sh [build-dir]     (default: build)
# Environment: DURATION (seconds per part, default 10). Exits 1 when a
# target is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
duration="${DURATION:-10}"
source "$root/bench/served.sh"
serve_fresh auth_status

lua="$(mktemp --suffix=.lua)"
trap 'rm -f "$lua"; if [ -n "$served_pid" ]; then kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null; fi; rm -rf "$served_data"' EXIT
part() {
  local method="$1" path="$2" bearer="$3"
  cat >"$lua" <<LUA
bad = 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0 end
function request()
  local h = {}
  if "$bearer" ~= "" then h["Authorization"] = "Bearer $bearer" end
  return wrk.format("$method", "$path", h)
end
function response(status) if status >= 400 then bad = bad + 1 end end
function done()
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  print("bad " .. total)
end
LUA
  timeout $((duration + 30)) wrk -t4 -c16 -d"${duration}s" --latency -s "$lua" "$url"
}
ms() { echo "$1" | awk '/us$/ {print $1/1000; next} /ms$/ {print $1+0; next} /s$/ {print $1*1000; next} {print 1e9}'; }

anon="$(part GET /api/auth/status "")"
signed="$(part GET /api/auth/status "$token")"
cast="$(part POST /api/auth/cast-token "$token")"
rate() { echo "$1" | awk '/^Requests\/sec/ {print $2}'; }
p99() { echo "$1" | awk '$1 == "99%" {print $2}'; }
bad() { echo "$1" | awk '$1 == "bad" {print $2}'; }
echo "status, anonymous: $(rate "$anon") requests/s, p99 $(p99 "$anon"), $(bad "$anon") refused"
echo "status, signed in: $(rate "$signed") requests/s, p99 $(p99 "$signed"), $(bad "$signed") refused"
echo "cast tokens:       $(rate "$cast") requests/s, p99 $(p99 "$cast"), $(bad "$cast") refused"
missed=0
check() { if eval "$2"; then echo "  target met: $1"; else echo "  TARGET MISSED: $1"; missed=1; fi; }
check "anonymous status at least 10,000 a second" "awk -v r='$(rate "$anon")' 'BEGIN {exit !(r >= 10000)}'"
check "signed-in status at least 5,000 a second" "awk -v r='$(rate "$signed")' 'BEGIN {exit !(r >= 5000)}'"
check "signed-in status p99 at most 5 ms" "awk -v p='$(ms "$(p99 "$signed")")' 'BEGIN {exit !(p <= 5)}'"
check "cast tokens at least 5,000 a second" "awk -v r='$(rate "$cast")' 'BEGIN {exit !(r >= 5000)}'"
check "no refused answer" "[ '$(bad "$anon")' = 0 ] && [ '$(bad "$signed")' = 0 ] && [ '$(bad "$cast")' = 0 ]"
exit "$missed"
