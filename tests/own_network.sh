#!/bin/sh
# own_network.sh COMMAND [ARG]...: runs one test in a network namespace of its own, loopback up,
# so that port 3900 there is the test's alone and the rows that use it can run side by side. It
# gets a /run/user of its own too (empty), so that launchers of rows beside it never meet
# through a lock in a runtime folder. Needs root; the uid the test sees stays the same (no user
# namespace), so rows can still act as other users. Called with `true`, it says whether this
# machine can do it.
exec unshare --net --mount --propagation private -- /bin/sh -c '
  ip link set lo up || exit 125
  if [ -d /run/user ]; then mount -t tmpfs -o mode=0755 own-network /run/user || exit 125; fi
  exec "$@"' own_network.sh "$@"
