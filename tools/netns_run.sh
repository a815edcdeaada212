#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, so tests that open sockets reach
# nothing but this namespace's loopback:
#   - "lo" is up (127.0.0.0/8 and ::1);
#   - /etc/hosts and /etc/resolv.conf are private copies: "localhost", "game.test" as 127.0.0.9,
#     and a name server on 127.0.0.1 that nobody serves, so an unknown name fails at once;
#   - a veth pair (vantor0 02:00:00:aa:bb:cc 10.200.0.1/24, default route via 10.200.0.254)
#     only gives the host-fact queries an interface, a netmask and a gateway: both of its ends
#     stay in this namespace and nothing forwards, so no packet leaves it.
# Usage: tools/netns_run.sh COMMAND [ARG...]. Already inside one, the command runs as it is.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

if [ "${VANTOR_IN_NETNS:-0}" != "1" ]; then
  export VANTOR_IN_NETNS=1
  # A user namespace (-r) as well, so this needs no privileges; -m for the private files.
  exec unshare -rnm --propagation private "$0" "$@"
fi

ip link set lo up
ip link add vantor1 type veth peer name vantor0
ip link set vantor0 address 02:00:00:aa:bb:cc
ip addr add 10.200.0.1/24 dev vantor0
ip link set vantor0 up
ip link set vantor1 up
ip route add default via 10.200.0.254 dev vantor0

# The mounts keep the files after the folder is removed.
files="$(mktemp -d)"
cat >"$files/hosts" <<'EOF'
127.0.0.1	localhost
::1	localhost ip6-localhost ip6-loopback
127.0.0.9	game.test
EOF
cat >"$files/resolv.conf" <<'EOF'
nameserver 127.0.0.1
options timeout:1 attempts:1
EOF
mount --bind "$files/hosts" /etc/hosts
mount --bind "$files/resolv.conf" /etc/resolv.conf
rm -rf "$files"

exec "$@"
