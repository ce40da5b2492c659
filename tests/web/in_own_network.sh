#!/bin/sh
# Runs a test program inside a network namespace of its own, in which the
# documentation address 192.0.2.10 lives on the loopback device: the service
# and its clients meet there as two machines would, and nothing leaves the
# namespace. Root makes the namespace directly; anyone else inside a user
# namespace of their own, where the system allows that. Where no namespace
# can be made, the program runs with VELK_NO_NETWORK_NAMESPACE set, and its
# tests say so (and fail under CI).
if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags=-rn; fi
if unshare $flags true 2>/dev/null; then
    exec unshare $flags sh -c 'ip link set lo up && ip addr add 192.0.2.10/32 dev lo && exec "$@"' sh "$@"
fi
VELK_NO_NETWORK_NAMESPACE=1 exec "$@"
