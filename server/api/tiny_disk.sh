#!/bin/sh
# Runs the backup routes' full-disk test with the data folder on a 64 KiB
# tmpfs in a mount namespace of its own, so nothing on the machine fills up.
# Without root or unshare the test is skipped.
set -e
test_bin="$1"
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "skipped: needs root and unshare"
  exit 0
fi
dir=$(mktemp -d)
trap 'rmdir "$dir"' EXIT
unshare -m sh -c '
  set -e
  mount -t tmpfs -o size=64k,mode=0700 tmpfs "$1"
  VC_TINY_DATA="$1" exec "$0" --gtest_filter=TinyDisk.*
' "$test_bin" "$dir"
