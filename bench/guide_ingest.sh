#!/usr/bin/env bash
# Guide ingest of a week of 500 channels as a real feed lists them (about
# 100,000 programmes with descriptions, credits and episode numbers, 117 MB
# of XMLTV) beside its references over the same document: Python's
# xml.etree.ElementTree.iterparse (goal: ingest ≤ 1.5× its time) and
# xmllint --stream where it is installed. The ingest figures (time and the
# growth of the resident set, goal ≤ 64 MB and the same at both feed sizes)
# are vc_bench's BM_GuideIngest/1 and BM_GuideRefreshWeekOf500.
# Its last line is the ingest's time over iterparse's.
# Usage: bench/guide_ingest.sh   (BUILD= the build folder, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$BUILD/bin/vellumcast-fake-listings" --household --channels 500 --days 7 >"$work/url" &
pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -1 "$work/url")
curl -sf -o "$work/week.xml" "$url/api/xmltv?DeviceAuth=bench"
echo "document: $(($(stat -c %s "$work/week.xml") / 1048576)) MB"

python_line="$(python3 - "$work/week.xml" <<'PY'
import sys, time
import xml.etree.ElementTree as ET
start = time.perf_counter()
n = 0
for _, el in ET.iterparse(sys.argv[1]):
    if el.tag == "programme":
        n += 1
        el.clear()
    elif el.tag == "channel":
        el.clear()
print(f"python iterparse: {time.perf_counter() - start:.2f} s, {n} programmes")
PY
)"
echo "$python_line"

if command -v xmllint >/dev/null; then
  start=$(date +%s.%N)
  xmllint --stream --noout "$work/week.xml"
  echo "xmllint --stream: $(echo "$(date +%s.%N) - $start" | bc) s"
fi

# Each in its own process: memory one leaves behind would hide the next one's
# growth.
for b in 'BM_GuideParseCollected/1/' 'BM_GuideIngest/1/' 'BM_GuideRefreshWeekOf500'; do
  "$BUILD/bench/vc_bench" --benchmark_filter="$b" 2>&1 | grep -E '^BM_|ERROR' | tee -a "$work/rows"
done
# The ingest's time over iterparse's, the goal's measure.
awk -v py="$python_line" '
  BEGIN { split(py, f, " "); python = f[3] }
  $1 ~ /^BM_GuideIngest\/1\// { s = $2 * ($3 == "ms" ? 0.001 : $3 == "us" ? 1e-6 : 1) }
  END { if (s && python) printf "ingest/iterparse %.2f (ingest %.2f s, iterparse %.2f s)\n", s / python, s, python }
' "$work/rows"
