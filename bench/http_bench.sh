#!/usr/bin/env bash
# Load test of the HTTP layer on loopback: builds the bench server, measures
# idle RSS, throughput and p99 latency with wrk (64 keep-alive connections),
# then holds 2,000 idle connections open and checks every one still answers.
#   bench/http_bench.sh [build-dir]     (default: build)
# Environment: DURATION (wrk seconds, default 10), THREADS (wrk, default 4),
# IDLE_CONNS (default 2000).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
duration="${DURATION:-10}"
threads="${THREADS:-4}"
idle_conns="${IDLE_CONNS:-2000}"

command -v wrk >/dev/null || { echo "http_bench: wrk is not installed (scripts/setup installs it)" >&2; exit 1; }
cmake --build "$build" --target vc_http_bench_server >/dev/null
ulimit -n "$(( idle_conns + 1024 ))" 2>/dev/null || true

out="$(mktemp)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -f "$out"
}
trap cleanup EXIT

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
command -v python3 >/dev/null || { echo "http_bench: python3 missing; idle-connection check skipped"; exit 0; }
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
