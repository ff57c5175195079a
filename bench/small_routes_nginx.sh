#!/usr/bin/env bash
# The small routes on the real server against nginx serving the same bytes:
# GET /api/health and GET /api/server, each answered once by the server and
# its body saved, then both programs loaded with wrk over 64 and 256
# keep-alive connections. Both write one access line a request (the
# server's default level; nginx's access log to a file in the temporary
# folder). Prints requests/s and CPU a request (user + system of every
# process of the program over the requests answered) for each side, and
# the server's share of nginx's requests/s (goal at least 0.9) beside
# nginx's CPU a request over the server's.
#   bench/small_routes_nginx.sh [build-dir]     (default: build)
# Environment: NGINX_PROGRAM (the nginx program; default: nginx on PATH),
# DURATION (wrk seconds, default 10), THREADS (wrk, default 4),
# CONNECTIONS (default "64 256"), SERVER (a server program instead of the
# build's). Without nginx it says so and exits 0:
# bench/small_routes.sh keeps the server's CPU a request on its own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
duration="${DURATION:-10}"
threads="${THREADS:-4}"
connections="${CONNECTIONS:-64 256}"
nginx="${NGINX_PROGRAM:-$(command -v nginx || true)}"
if [ -z "$nginx" ] || [ ! -x "$nginx" ]; then
  echo "small_routes_nginx: nginx is not installed (set NGINX_PROGRAM=path); no reference figure"
  exit 0
fi
command -v wrk >/dev/null || { echo "small_routes_nginx: wrk is not installed" >&2; exit 1; }
server="${SERVER:-$build/bin/vellumcast-server}"
[ -n "${SERVER:-}${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vellumcast-server >/dev/null

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/bench/served.sh"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
hz="$(getconf CLK_TCK)"
# CPU ticks of a process and its children (nginx's workers).
ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0) ))
  done
  echo "$total"
}
wait_for() {
  for _ in $(seq 200); do
    curl -fs "$1" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  curl -fs "$1" >/dev/null
}
# load URL CONNS: prints "requests/s cpu_us_per_request" for the program $pid.
load() {
  local t0 t1 total rps
  t0="$(ticks "$pid")"
  timeout $(( duration + 30 )) wrk -t"$threads" -c"$2" -d"${duration}s" "$1" >"$work/wrk"
  t1="$(ticks "$pid")"
  total="$(awk '/requests in/ {print $1}' "$work/wrk")"
  rps="$(awk '/^Requests\/sec/ {print $2}' "$work/wrk")"
  awk -v r="$rps" -v n="$total" -v a="$t0" -v b="$t1" -v hz="$hz" \
    'BEGIN {printf "%s %.1f\n", r, (b - a) / hz * 1e6 / n}'
}

# The server, at its default level.
port="$(free_port)"
mkdir -p "$work/data" "$work/www/api" "$work/nginx"
VELLUMCAST_DATA_DIR="$work/data" VELLUMCAST_HOST=127.0.0.1 VELLUMCAST_PORT="$port" \
  "$server" serve >/dev/null 2>"$work/server.log" &
pid=$!
wait_for "http://127.0.0.1:$port/api/health" || { echo "small_routes_nginx: no answer" >&2; cat "$work/server.log" >&2; exit 1; }
for route in health server; do curl -fs "http://127.0.0.1:$port/api/$route" >"$work/www/api/$route"; done
settled "$pid"
sleep 1  # start-up work settles
declare -A server_rps server_cpu
for route in health server; do
  for c in $connections; do
    read -r server_rps[$route-$c] server_cpu[$route-$c] <<<"$(load "http://127.0.0.1:$port/api/$route" "$c")"
  done
done
kill "$pid" && wait "$pid" 2>/dev/null || true
pid=""

# nginx over the saved bodies, one worker a core as its default build
# configuration suggests.
nport="$(free_port)"
# Started as root, nginx's workers run as nobody: they must read the bodies.
chmod a+rx "$work" "$work/www" "$work/www/api"
chmod a+r "$work"/www/api/*
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  types { }
  default_type application/json;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
EOF
# nginx reads NGINX as sockets handed down to it.
env -u NGINX "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.log" &
pid=$!
wait_for "http://127.0.0.1:$nport/api/health" || { echo "small_routes_nginx: nginx did not answer" >&2; cat "$work/nginx/start.log" >&2; exit 1; }
sleep 1
for route in health server; do
  for c in $connections; do
    read -r nginx_rps nginx_cpu <<<"$(load "http://127.0.0.1:$nport/api/$route" "$c")"
    s_rps="${server_rps[$route-$c]}"
    s_cpu="${server_cpu[$route-$c]}"
    awk -v r="/api/$route" -v c="$c" -v sr="$s_rps" -v sc="$s_cpu" -v nr="$nginx_rps" -v nc="$nginx_cpu" 'BEGIN {
      printf "%-12s %3d connections: server %8.0f requests/s, %5.1f µs CPU a request; nginx %8.0f requests/s, %5.1f µs; server/nginx %.3f by requests/s, nginx/server %.3f by CPU\n",
        r, c, sr, sc, nr, nc, sr / nr, nc / sc }'
  done
done
