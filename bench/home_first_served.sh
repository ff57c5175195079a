#!/usr/bin/env bash
# The first Home after a restart against later ones, over loopback, at two
# catalogue sizes: the benchmark catalogue (50,000 movies and 2,000 shows:
# 150,000 files) and one a third of its size (16,700 movies and 668 shows:
# 50,100 files). Each size is served RESTARTS times on one copy of its data
# folder; after each start the server's warm-up settles, the viewing person
# "history" (300 part-way titles, 150 shows with finished episodes) signs in
# on a keep-alive connection and asks GET /api/home once, then 30 times more;
# then as many restarts again for the web client's Home (GET
# /api/home?arranged=true&emptyRows=true, the rows in the person's order).
# Per size it prints each restart's figures, then
#   first Home after a restart at N files F ms, later Homes L ms
#   first Home's server CPU at N files FC ms, later Homes' LC ms
#   first arranged Home after a restart at N files F ms, later ones L ms
#   first arranged Home's server CPU at N files FC ms, later ones' LC ms
# with F the median of the restarts' first Homes and L the median of their
# later ones' medians, FC and LC the same by the server's CPU (what its
# threads ran, from /proc); goals: F at most 2 times L, FC at most 2 times
# LC.
#   bench/home_first_served.sh [build-dir]     (default: build)
# The catalogues are written once and reused: the benchmark catalogue where
# bench/catalogue_rss.sh keeps it ($WORK/catalogue-rss), the smaller one in
# $WORK/catalogue-home-50k (default WORK: the build folder); the servers run
# on copies, removed at the end. Environment: RESTARTS (default 5), SIZES
# (default "150000 50000": the files of each size to measure), SERVER
# (another server program). Exits 1 when a goal is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
work="${WORK:-$build}"
restarts="${RESTARTS:-5}"
sizes="${SIZES:-150000 50000}"
command -v curl >/dev/null || { echo "home_first_served: curl is not installed" >&2; exit 1; }
source "$root/bench/catalogue.sh"
source "$root/bench/served.sh"
benchmark_catalogue
big="$catalogue"

# The smaller catalogue, written once beside the benchmark one.
small="$work/catalogue-home-50k"
if [[ " $sizes " == *" 50000 "* && ! -s "$small.password" ]]; then
  rm -rf "$small"
  out="$("$build/bench/vc_make_catalogue" "$small" 16700)"
  printf '%s\n' "$out" | sed -n 's/^sign in as person0 with the password //p' >"$small.password"
  chmod 600 "$small.password"
fi

tmp="$(mktemp -d)"
pid=""
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi; rm -rf "$tmp"' EXIT

client="$tmp/client.py"
cat >"$client" <<'PY'
# Signs in as the viewing person; prints the first Home's time and the
# median of 30 later ones, then the server's CPU for each alike, in ms. The
# CPU is the time the server's threads ran (their schedstat), which a busy
# machine does not stretch as it stretches the time a request takes.
import glob, statistics, sys, time
sys.path.insert(0, sys.argv[3])
from served_client import Client

c = Client(int(sys.argv[1]), "history", sys.argv[2], "home-first-served")
tasks = f"/proc/{sys.argv[4]}/task/*/schedstat"

def ran_ns():
    total = 0
    for path in glob.glob(tasks):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total

def timed():
    cpu0, t0 = ran_ns(), time.perf_counter()
    c.get(sys.argv[5])
    took = (time.perf_counter() - t0) * 1000
    return took, (ran_ns() - cpu0) / 1e6

first, first_cpu = timed()
later = [timed() for _ in range(30)]
print(f"{first:.2f} {statistics.median(t for t, _ in later):.2f} "
      f"{first_cpu:.2f} {statistics.median(u for _, u in later):.2f}")
PY

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
missed=0
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for files in $sizes; do
  case "$files" in
    150000) source_dir="$big" ;;
    50000) source_dir="$small" ;;
    *) echo "home_first_served: no catalogue of $files files (150000 or 50000)" >&2; exit 2 ;;
  esac
  # The viewing person signs in with person0's password.
  data="$tmp/data-$files"
  mkdir -p "$data"
  cp -r "$source_dir/." "$data/"
  python3 - "$data/vellumcast.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE users SET password_hash = (SELECT password_hash FROM users WHERE name = 'person0') "
           "WHERE name = 'history'")
db.commit()
PY
  for shape in fixed arranged; do
    if [ "$shape" = fixed ]; then
      path=/api/home what="Home" later_what="later Homes" later_cpu_what="later Homes'"
    else
      path="/api/home?arranged=true&emptyRows=true" what="arranged Home" later_what="later ones"
      later_cpu_what="later ones'"
    fi
    : >"$tmp/runs-$files"
    for run in $(seq "$restarts"); do
      serve_dir "home-first-$files" "$data"
      read -r first later first_cpu later_cpu \
        <<<"$(python3 "$client" "$port" "$source_dir.password" "$root/bench" "$pid" "$path")"
      kill "$pid"
      wait "$pid" 2>/dev/null || true
      pid=""
      echo "  restart $run at $files files: first $what ${first} ms, $later_what ${later} ms" \
        "($(awk -v a="$first" -v b="$later" 'BEGIN {printf "%.2f", a / b}')x);" \
        "server CPU ${first_cpu} ms, later ${later_cpu} ms"
      echo "$first $later $first_cpu $later_cpu" >>"$tmp/runs-$files"
    done
    first="$(awk '{print $1}' "$tmp/runs-$files" | median)"
    later="$(awk '{print $2}' "$tmp/runs-$files" | median)"
    first_cpu="$(awk '{print $3}' "$tmp/runs-$files" | median)"
    later_cpu="$(awk '{print $4}' "$tmp/runs-$files" | median)"
    echo "first $what after a restart at $files files ${first} ms, $later_what ${later} ms" \
      "($(awk -v a="$first" -v b="$later" 'BEGIN {printf "%.2f", a / b}')x, medians of $restarts restarts)"
    echo "first $what's server CPU at $files files ${first_cpu} ms, $later_cpu_what ${later_cpu} ms" \
      "($(awk -v a="$first_cpu" -v b="$later_cpu" 'BEGIN {printf "%.2f", a / b}')x)"
    for check in "first $what:$first:$later" "first $what's server CPU:$first_cpu:$later_cpu"; do
      IFS=: read -r name a b <<<"$check"
      if awk -v a="$a" -v b="$b" 'BEGIN {exit !(a <= 2 * b)}'; then
        echo "  goal met: $name at most 2 times a later one at $files files"
      else
        echo "  GOAL MISSED: $name at most 2 times a later one at $files files"
        missed=1
      fi
    done
  done
  rm -rf "$data"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$missed"
