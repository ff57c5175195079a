#!/bin/sh
# Runs the responder's end-to-end test in a network namespace of its own:
# a veth pair 10.77.0.1/24 and fd77::1/64 (the responder's side) and
# 10.77.0.2/24 and fd77::2/64 (the asker's), nothing else. Without root or unshare the test is skipped.
set -e
test_bin="$1"
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
  echo "skipped: needs root, unshare and ip"
  exit 0
fi
exec unshare -n sh -c '
  set -e
  ip link set lo up
  # No duplicate-address wait: the addresses are usable at once.
  sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0
  ip link add v0 type veth peer name v1
  ip addr add 10.77.0.1/24 dev v0
  ip addr add 10.77.0.2/24 dev v1
  ip -6 addr add fd77::1/64 dev v0 nodad
  ip -6 addr add fd77::2/64 dev v1 nodad
  ip link set v0 up
  ip link set v1 up
  # Both ends live in this one namespace: let v0 take packets whose source
  # is the namespace'"'"'s own other address.
  sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.v0.rp_filter=0 net.ipv4.conf.v0.accept_local=1
  VC_DISCOVERY_NETNS=1 exec "$0" --gtest_filter=Namespace.*
' "$test_bin"
