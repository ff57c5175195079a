#!/usr/bin/env bash
# Compile cost of API operations: generates a file of N operations (default
# 40), each with its own records, and compiles it with the flags the build
# uses for a route file (taken from compile_commands.json). Prints CPU seconds
# and peak memory for the route file, for the same file without operations,
# and for the records' codecs, and the CPU seconds per operation.
# Targets: at most 0.3 s of CPU per operation, 0.5 s per record codec, 1.5 s
# for a route file's includes. The route files' flags carry the api
# package's precompiled header: build the package first.
#   bench/op_compile_bench.sh [build-dir]     (default: build)
# Environment: OPS (default 40).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VC_BUILD_DIR:-$root/build}}"
ops="${OPS:-40}"
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "op_compile_bench: $db is missing (run scripts/setup)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/gen_ops.py" "$work" "$ops"

# The compiler command of a route file, without its output and input.
base="$(python3 - "$db" <<'PY'
import json, shlex, sys
for e in json.load(open(sys.argv[1])):
    if e["file"].endswith("server/api/settings/system_routes.cpp"):
        args = e.get("arguments") or shlex.split(e["command"])
        out, i = [], 0
        while i < len(args):
            if args[i] in ("-o", "-c"):
                i += 2
                continue
            out.append(args[i])
            i += 1
        print(shlex.join(out))
        break
PY
)"
[ -n "$base" ] || { echo "op_compile_bench: no route file in $db" >&2; exit 1; }

measure() {  # prints "user sys maxrss_kb" for one compile
  local src="$1"
  /usr/bin/time -f '%U %S %M' -o "$work/time" $base -I"$work" -c "$src" -o "$work/out.o"
  cat "$work/time"
}

read -r ru rs rm < <(measure "$work/gen_routes.cpp")
read -r eu es em < <(measure "$work/gen_empty.cpp")
read -r cu cs cm < <(measure "$work/gen_records.cpp")
read -r fu fs fm < <(measure "$work/gen_frame.cpp")
python3 - "$ops" "$ru" "$rs" "$rm" "$eu" "$es" "$em" "$cu" "$cs" "$cm" "$fu" "$fs" "$fm" <<'PY'
import sys
n = int(sys.argv[1])
ru, rs, rm, eu, es, em, cu, cs, cm, fu, fs, fm = map(float, sys.argv[2:])
routes, empty, codecs, frame = ru + rs, eu + es, cu + cs, fu + fs
print(f"route file, {n} operations: {routes:6.2f} s CPU, {rm / 1024:6.0f} MB")
print(f"same file, no operations:   {empty:6.2f} s CPU, {em / 1024:6.0f} MB")
print(f"frame header alone:         {frame:6.2f} s CPU, {fm / 1024:6.0f} MB")
print(f"records' codecs, once:      {codecs:6.2f} s CPU, {cm / 1024:6.0f} MB")
print(f"per record codec:           {codecs / (2 * n):6.3f} s CPU (input and output of each operation)")
print(f"per operation (route file): {routes / n:6.3f} s CPU "
      f"({(routes - empty) / n:.3f} s above the empty file)")
print(f"per operation (with codecs): {(routes + codecs - empty) / n:.3f} s CPU above the empty file")
PY
