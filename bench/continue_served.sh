#!/usr/bin/env bash
# Continue watching with next episodes (GET /api/watch/continue?nextUp=true)
# of the real server over loopback at the benchmark catalogue, for its viewing person
# "history" (300 part-way titles, 150 shows with finished episodes): the
# server's CPU a request (user + system over the requests answered) of
# REQUESTS keep-alive requests one after another, after the start-up warm-up
# has settled, the median of ROUNDS turns; goal: at most 1 ms.
#   bench/continue_served.sh [build-dir]     (default: build)
# The catalogue is the one bench/catalogue_rss.sh writes and reuses. The
# server runs on a copy, removed at the end. Environment: REQUESTS (default
# 1000), ROUNDS (default 3), SERVER (another server program). Exits 1 when
# the goal is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
work="${WORK:-$build}"
requests="${REQUESTS:-1000}"
rounds="${ROUNDS:-3}"
server="${SERVER:-$build/bin/vellumcast-server}"
source "$root/bench/catalogue.sh"
source "$root/bench/served.sh"
benchmark_catalogue

tmp="$(mktemp -d)"
pid=""
stop() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; pid=""; }
trap 'stop; rm -rf "$tmp"' EXIT
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

mkdir -p "$tmp/data"
cp -r "$catalogue/." "$tmp/data/"
python3 - "$tmp/data/vellumcast.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE users SET password_hash = (SELECT password_hash FROM users WHERE name = 'person0') "
           "WHERE name = 'history'")
db.commit()
PY

client="$tmp/client.py"
cat >"$client" <<'PY'
# Signs in as the viewing person and warms up, prints the row's cards, then
# asks N rows once a line comes on stdin.
import json, sys
from served_client import Client

port, password_file, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
c = Client(port, "history", password_file, "continue-served", timeout=120)
path = "/api/watch/continue?nextUp=true"
cards = len(json.loads(c.get(path))["items"])
for _ in range(20):
    c.get(path)
print(cards, flush=True)
sys.stdin.readline()
for _ in range(n):
    c.get(path)
print("done", flush=True)
PY

missed=0
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
: >"$tmp/turns"
for round in $(seq "$rounds"); do
  SERVER="$server" serve_dir continue_served "$tmp/data" VELLUMCAST_LOG_LEVEL=warn
  coproc CLIENT { PYTHONPATH="$root/bench" python3 "$client" "$port" "$catalogue.password" "$requests"; }
  read -r cards <&"${CLIENT[0]}"
  t0="$(ticks "$pid")"
  echo go >&"${CLIENT[1]}"
  read -r _ <&"${CLIENT[0]}"
  t1="$(ticks "$pid")"
  wait "$CLIENT_PID" || true
  stop
  awk -v a="$t0" -v b="$t1" -v n="$requests" -v hz="$hz" \
    'BEGIN {printf "%.3f\n", (b - a) / hz * 1000 / n}' >>"$tmp/turns"
done
cpu="$(sort -g "$tmp/turns" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')"
spread="$(sort -g "$tmp/turns" | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.3f–%.3f", lo, hi}')"
echo "Continue watching with next episodes ($cards cards): ${cpu} ms of server CPU a request" \
  "(median of $rounds turns of $requests; turns $spread)"
if awk -v a="$cpu" 'BEGIN {exit !(a <= 1)}'; then echo "  goal met: at most 1 ms of CPU a request"
else echo "  GOAL MISSED: at most 1 ms of CPU a request"; missed=1; fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$missed"
