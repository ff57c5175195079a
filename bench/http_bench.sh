#!/usr/bin/env bash
# Load test of the HTTP layer on loopback, in two parts.
# 1. The real server on a fresh data folder: GET /api/server (database reads
#    through the pool) over 256 keep-alive connections; reports requests/s and
#    p99, and descriptors, database descriptors, threads and RSS at idle,
#    right after the load and SETTLE seconds later. Targets: at least 30,000
#    requests/s, p99 under 10 ms, and 10 s after the load descriptors and
#    threads back near idle and RSS at most 40 MB.
# 2. The bare HTTP layer (bench server): throughput and p99 over 64
#    connections, then 2,000 idle connections held open, each still answering.
#   bench/http_bench.sh [build-dir]     (default: build)
# Environment: DURATION (wrk seconds, default 10), THREADS (wrk, default 4),
# CONNS (part 1, default 256), SETTLE (seconds, default 10), IDLE_CONNS
# (default 2000). Exits 1 when a target is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
duration="${DURATION:-10}"
threads="${THREADS:-4}"
idle_conns="${IDLE_CONNS:-2000}"

command -v wrk >/dev/null || { echo "http_bench: wrk is not installed (scripts/setup installs it)" >&2; exit 1; }
conns="${CONNS:-256}"
settle="${SETTLE:-10}"
[ -n "${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vc_http_bench_server vellumcast-server >/dev/null
ulimit -n "$(( idle_conns + 1024 ))" 2>/dev/null || true

out="$(mktemp)"
data="$(mktemp -d)"
server_pid=""
real_pid=""
missed=0
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$real_pid" ] && kill "$real_pid" 2>/dev/null && wait "$real_pid" 2>/dev/null
  rm -rf "$out" "$data"
}
trap cleanup EXIT

# ---- 1. the real server --------------------------------------------------------
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo $(( 20000 + RANDOM % 20000 )); }
real_port="$(free_port)"
VELLUMCAST_DATA_DIR="$data" VELLUMCAST_HOST=127.0.0.1 VELLUMCAST_PORT="$real_port" \
  "$build/bin/vellumcast-server" serve >"$data/server.log" 2>&1 &
real_pid=$!
up=""
for _ in $(seq 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$real_port" &&
      printf 'GET /api/server HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n' >&3 &&
      head -1 <&3) 2>/dev/null | grep -q ' 200 '; then
    up=1
    break
  fi
  sleep 0.05
done
[ -n "$up" ] || { echo "http_bench: vellumcast-server did not answer GET /api/server" >&2; cat "$data/server.log" >&2; exit 1; }
facts() {  # descriptors, database descriptors, threads, RSS in kB
  local p=$1
  echo "$(ls "/proc/$p/fd" | wc -l) $(ls -l "/proc/$p/fd" 2>/dev/null | grep -c 'vellumcast\.db') \
$(ls "/proc/$p/task" | wc -l) $(awk '/^VmRSS/ {print $2}' "/proc/$p/status")"
}
show() { read -r fds dbfds thr rss <<<"$2"; printf '  %-22s %4d descriptors (%d on the database), %3d threads, RSS %.1f MB\n' "$1" "$fds" "$dbfds" "$thr" "$(awk -v r="$rss" 'BEGIN {print r / 1024}')"; }
# Let start-up work settle so "idle" is the server at rest.
sleep "$settle"
idle="$(facts "$real_pid")"
timeout $(( duration + 30 )) wrk -t"$threads" -c"$conns" -d"${duration}s" --latency \
  "http://127.0.0.1:$real_port/api/server" >"$out.wrk"
loaded="$(facts "$real_pid")"
sleep "$settle"
rested="$(facts "$real_pid")"
rps="$(awk '/^Requests\/sec/ {print $2}' "$out.wrk")"
p99="$(awk '$1 == "99%" {print $2}' "$out.wrk")"
errors="$(grep -E 'Socket errors|Non-2xx' "$out.wrk" || true)"
echo "vellumcast-server GET /api/server, $conns connections: ${rps} requests/s, p99 ${p99}${errors:+ ($errors)}"
show "idle" "$idle"
show "after the load" "$loaded"
show "${settle} s later" "$rested"
# p99 in milliseconds whatever unit wrk chose.
p99_ms="$(echo "$p99" | awk '/us$/ {print $1/1000; next} /ms$/ {print $1+0; next} /s$/ {print $1*1000; next} {print 1e9}')"
read -r i_fds i_db i_thr _ <<<"$idle"
read -r r_fds r_db r_thr r_rss <<<"$rested"
check() { if eval "$2"; then echo "  target met: $1"; else echo "  TARGET MISSED: $1"; missed=1; fi; }
check "at least 30000 requests/s" "awk -v r='$rps' 'BEGIN {exit !(r >= 30000)}'"
check "p99 under 10 ms" "awk -v p='$p99_ms' 'BEGIN {exit !(p < 10)}'"
check "no socket errors or failed answers" "[ -z \"\$errors\" ]"
check "descriptors back to idle (+4)" "[ $r_fds -le $(( i_fds + 4 )) ] && [ $r_db -le $i_db ]"
check "threads back near idle (+min workers)" "[ $r_thr -le $(( i_thr + 4 )) ]"
check "RSS at most 40 MB" "[ $r_rss -le 40960 ]"
kill "$real_pid" && wait "$real_pid" 2>/dev/null
real_pid=""
rm -f "$out.wrk"

# ---- 2. the bare HTTP layer ------------------------------------------------------

"$build/server/http/vc_http_bench_server" >"$out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$out" && break; sleep 0.05; done
port="$(awk '/^listening/ {print $2}' "$out")"
[ -n "$port" ] || { echo "http_bench: server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/api/bench"
rss() { awk '/^VmRSS/ {printf "%.1f MB", $2/1024}' "/proc/$server_pid/status"; }

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/bench HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n' >&3
head -1 <&3 | grep -q ' 200 ' || { echo "http_bench: the server did not answer 200" >&2; exit 1; }
exec 3<&-
echo "idle RSS: $(rss)"

timeout $(( duration + 30 )) wrk -t"$threads" -c64 -d"${duration}s" --latency "$url" >"$out.wrk"
rps="$(awk '/^Requests\/sec/ {print $2}' "$out.wrk")"
p99="$(awk '$1 == "99%" {print $2}' "$out.wrk")"
errors="$(grep -E 'Socket errors|Non-2xx' "$out.wrk" || true)"
echo "64 connections: ${rps} requests/s, p99 ${p99}${errors:+ ($errors)}"
echo "RSS after load: $(rss)"
rm -f "$out.wrk"

# Idle connections: open them all, send one request on each, hold them, read
# the server's RSS, then make sure every connection still answers.
command -v python3 >/dev/null || { echo "http_bench: python3 missing; idle-connection check skipped"; exit "$missed"; }
timeout 120 python3 - "$port" "$idle_conns" "$server_pid" <<'PY'
import socket, sys
port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
req = b"GET /api/bench HTTP/1.1\r\nHost: bench\r\n\r\n"
def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(body) < length:
        body += s.recv(4096)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head.split(b"\r\n")[0].decode())
socks, errors = [], 0
for i in range(n):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(req)
        answer(s)
        socks.append(s)
    except Exception as e:
        errors += 1
rss = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0]
print(f"{len(socks)} idle connections held ({errors} errors), RSS {int(rss)/1024:.1f} MB")
again = 0
for s in socks:
    try:
        s.sendall(req)
        answer(s)
    except Exception:
        again += 1
print(f"second request on each idle connection: {len(socks) - again} answered, {again} errors")
for s in socks:
    s.close()
sys.exit(1 if errors or again else 0)
PY
exit "$missed"
