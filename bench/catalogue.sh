# Sourced by the benches that serve the benchmark catalogue (50,000 movies,
# 2,000 shows): `benchmark_catalogue` builds the server (unless SERVER names
# another program) and vc_make_catalogue (neither under VC_BENCH_NO_BUILD),
# writes the catalogue once into $work/catalogue-rss with person0's password
# beside it, and sets $catalogue.
#   root, build and work must be set.
benchmark_catalogue() {
  catalogue="$work/catalogue-rss"
  if [ -n "${VC_BENCH_NO_BUILD:-}" ]; then
    :
  elif [ -n "${SERVER:-}" ]; then
    cmake --build "$build" --target vc_make_catalogue >/dev/null
  else
    cmake --build "$build" --target vellumcast-server vc_make_catalogue >/dev/null
  fi
  if [ ! -s "$catalogue.password" ]; then
    rm -rf "$catalogue"
    mkdir -p "$work"
    local out
    out="$(VC_BUILD_DIR="$build" "$root/bench/make-catalogue" "$catalogue")"
    printf '%s\n' "$out" | sed -n 's/^sign in as person0 with the password //p' >"$catalogue.password"
    chmod 600 "$catalogue.password"
  fi
}
