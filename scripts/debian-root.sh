# Sourced by the hand-run checks that try this tree in a fresh Debian root made with mmdebstrap
# (check-plain-debian, check-image-debian). Expects $cpus, the processors the root may use.

# What the root needs before anything is installed in it: package scripts start no services
# (as in any chroot), and names resolve as on this machine.
prepare_root() {
  local root=$1
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 0755 "$root/usr/sbin/policy-rc.d"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
}

# inside_root [--fuse] ROOT COMMAND-LINE
# Runs a command line in ROOT as a login of root would, in namespaces of its own. The root becomes
# the namespace's / (pivot_root, not chroot), as on a booted system: the suite changes the
# propagation of / and starts containers from it. With --fuse, /dev/fuse is open to every user,
# as desktops have it (this machine may keep it root's).
inside_root() {
  local fuse=0
  if [[ $1 == --fuse ]]; then
    fuse=1
    shift
  fi
  local root=$1
  shift
  taskset -c "$cpus" unshare --mount --propagation private --pid --fork -- bash -c '
    set -e
    root=$1
    fuse=$2
    shift 2
    mount --bind "$root" "$root"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=0755 run "$root/run"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    if [ "$fuse" = 1 ]; then
      mknod -m 0666 "$root/run/fuse" c 10 229
      mount --bind "$root/run/fuse" "$root/dev/fuse"
    fi
    cd "$root"
    pivot_root . .
    umount -l .
    cd /
    exec /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
      bash -c "$*"' sh "$root" "$fuse" "$@"
}
