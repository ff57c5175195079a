# Sourced by the wrk benches: a real server on a free loopback port with a
# fresh data folder (both removed when the script exits), its owner made by
# first-run setup as a device. After `serve_fresh NAME [VAR=value ...]` the
# bench has $url and $token (a bearer token). The extra assignments go to the
# server's environment. `settled PID` waits out a server's start-up encodes.
#   root and build must be set; NAME prefixes the error messages. SERVER: a
#   server program to run instead of the build's (then nothing is built).
serve_fresh() {
  local name="$1"
  shift
  command -v wrk >/dev/null || { echo "$name: wrk is not installed" >&2; exit 1; }
  command -v curl >/dev/null || { echo "$name: curl is not installed" >&2; exit 1; }
  [ -n "${SERVER:-}${VC_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target vellumcast-server >/dev/null
  served_data="$(mktemp -d)"
  served_pid=""
  trap 'if [ -n "$served_pid" ]; then kill "$served_pid" 2>/dev/null; wait "$served_pid" 2>/dev/null; fi; rm -rf "$served_data"' EXIT
  local port
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  env VELLUMCAST_DATA_DIR="$served_data" VELLUMCAST_HOST=127.0.0.1 VELLUMCAST_PORT="$port" "$@" \
    "${SERVER:-$build/bin/vellumcast-server}" serve >"$served_data/server.log" 2>&1 &
  served_pid=$!
  url="http://127.0.0.1:$port"
  for _ in $(seq 200); do
    curl -fs "$url/api/server" >/dev/null 2>&1 && break
    sleep 0.05
  done
  token="$(curl -fs -H 'Content-Type: application/json' \
    -d "{\"name\":\"owner\",\"password\":\"bench password 1234\",\"client\":{\"deviceId\":\"$name\",\"name\":\"bench\"}}" \
    "$url/api/setup" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
  [ -n "$token" ] || { echo "$name: first-run setup gave no token" >&2; exit 1; }
}

# settled PID: waits (at most a minute) until the server has had no child
# process for a second. At start-up the transcoder measures the processor's
# speed with a few seconds of FFmpeg encodes on several cores, which would
# otherwise share the machine with a measure's first seconds.
settled() {
  local quiet=0
  for _ in $(seq 600); do
    if pgrep -P "$1" >/dev/null; then quiet=0; else quiet=$((quiet + 1)); fi
    ((quiet < 10)) || return 0
    sleep 0.1
  done
}

# serve_dir NAME DATA_DIR [VAR=value ...]: a server on an existing data
# folder at a free loopback port, its output in DATA_DIR/../NAME-server.log;
# sets $port and $pid once it answers and its CPU has stood still for a
# second (the start-up warm-up). The caller stops it. SERVER as above.
serve_dir() {
  local name="$1" data="$2" last now
  shift 2
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  env VELLUMCAST_DATA_DIR="$data" VELLUMCAST_HOST=127.0.0.1 VELLUMCAST_PORT="$port" "$@" \
    "${SERVER:-$build/bin/vellumcast-server}" serve >/dev/null 2>"$data/../$name-server.log" &
  pid=$!
  for _ in $(seq 600); do
    curl -fs "http://127.0.0.1:$port/api/server" >/dev/null 2>&1 && break
    sleep 0.05
  done
  curl -fs "http://127.0.0.1:$port/api/server" >/dev/null || {
    echo "$name: no answer" >&2; cat "$data/../$name-server.log" >&2; exit 1; }
  last="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  for _ in $(seq 120); do
    sleep 1
    now="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
    [ "$now" = "$last" ] && break
    last="$now"
  done
}

# long_film OUT MINUTES: OUT, an MP4 of MINUTES minutes of 1080p24 H.264 at
# 2 Mb/s (a keyframe every 2 s) and AAC, a lavfi minute looped; made only
# when missing.
long_film() {
  local out="$1" minutes="$2"
  [ -s "$out" ] && return 0
  echo "making a ${minutes}-minute 1080p24 MP4 from a 2 Mb/s minute" >&2
  local ff=(nice ffmpeg -nostdin -hide_banner -loglevel error -y)
  "${ff[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -c:v libx264 -threads 2 -preset veryfast -b:v 2M -maxrate 2M -bufsize 4M -g 48 \
    -keyint_min 48 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "$out.minute.mp4"
  "${ff[@]}" -stream_loop $((minutes - 1)) -i "$out.minute.mp4" -c copy "$out.tmp.mp4"
  mv "$out.tmp.mp4" "$out"
  rm -f "$out.minute.mp4"
}
