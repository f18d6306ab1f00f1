#!/bin/sh
# Boots a Debian root with systemd as PID 1 of its own PID, mount, network (loopback only), UTS,
# IPC and cgroup namespaces, leaving the machine untouched, and runs commands inside it.
#
#   systemd_root.sh make CACHE [PKGS]   # a pristine bookworm minbase root with systemd (and the
#                                       # comma-separated PKGS) in CACHE, made once with
#                                       # debootstrap, then reused
#   systemd_root.sh boot LOWER WORK     # boots LOWER with WORK/upper as its writable layer; runs
#                                       # until the root powers off; WORK/init.pid names PID 1
#   systemd_root.sh run WORK CMD...     # runs CMD as root inside the booted root
#
# The root's changes live only in WORK/upper (an overlay on LOWER, which stays pristine), /proc/sys,
# /proc/sysrq-trigger and sysfs are read-only, /dev is a private tmpfs, and the capabilities that
# reach the kernel's shared state (modules, raw I/O, clock, kernel log, wake alarms) are gone.
set -eu
self=$(readlink -f "$0")
dropped_caps=-sys_module,-sys_rawio,-sys_time,-syslog,-wake_alarm

die() {
  echo "systemd_root: $*" >&2
  exit 1
}

# make CACHE: debootstrap writes into a scratch directory renamed into place when complete, under
# a lock, so an interrupted or concurrent run never leaves a half-made root behind.
make_root() {
  cache=$1 packages=${2:-systemd}
  mkdir -p "$(dirname "$cache")"
  exec 9>"$cache.lock"
  flock 9
  if [ ! -x "$cache/lib/systemd/systemd" ] || [ "$(cat "$cache.packages" 2>/dev/null)" != "$packages" ]; then
    rm -rf "$cache.new" "$cache"
    echo "systemd_root: making $cache with debootstrap (a one-time download)" >&2
    debootstrap --variant=minbase --include="$packages" bookworm "$cache.new" \
      "${KELVRA_DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$cache.log" 2>&1 ||
      { tail -n 20 "$cache.log" >&2; rm -rf "$cache.new"; die "debootstrap failed"; }
    # The package cache is not needed to boot, and apt's lists are fetched afresh when wanted.
    rm -rf "$cache.new/var/cache/apt/archives"/*.deb "$cache.new/var/lib/apt/lists"/*_Packages
    mv "$cache.new" "$cache"
    echo "$packages" >"$cache.packages"
  fi
  exec 9>&-
}

# Runs inside the new mount namespace, as the root's first process.
stage_init() {
  root=$1 console=$2 pidfile=$3
  # The shell's own /proc/self on the machine's proc names its PID out there: nsenter needs it.
  read -r outer_pid _ </proc/self/stat
  mount --make-rprivate /
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  # Writes to kernel settings would change the whole machine: only reads get through.
  for path in "$root/proc/sys" "$root/proc/sysrq-trigger"; do
    # A kernel built without magic SysRq has no trigger file.
    [ -e "$path" ] || continue
    mount --bind "$path" "$path"
    mount -o remount,bind,ro "$path"
  done
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
  mount -t tmpfs -o nosuid,mode=0755,size=16m tmpfs "$root/dev"
  for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
    set -- $node
    mknod -m 0666 "$root/dev/$1" c "$2" "$3"
  done
  mkdir -m 0755 "$root/dev/pts"
  mkdir -m 1777 "$root/dev/shm"
  mount -t devpts -o newinstance,nosuid,noexec,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  : >"$root/dev/console"
  mount --bind "$console" "$root/dev/console"
  # The PID is written only once the machine's root is out of reach: a command entering before
  # then would run on the machine itself.
  exec 8>"$pidfile"
  cd "$root"
  mkdir -p .old-root
  pivot_root . .old-root
  umount -l /.old-root
  rmdir /.old-root
  # As on a machine booted by the kernel: systemd takes the container variable below as a sign
  # that its root's propagation was chosen for it, and the credentials it hands a service are
  # mounted in a namespace of their own that must reach the root's.
  mount --make-rshared /
  echo "$outer_pid" >&8
  exec 8>&-
  exec env -i container=kelvra-test PATH=/usr/sbin:/usr/bin:/sbin:/bin /lib/systemd/systemd
}

# boot LOWER WORK: in a mount namespace of its own, cgroup2 is mounted, a sub-cgroup made for the
# root (the root of its cgroup namespace), the overlay mounted; after power-off the cgroup goes.
boot() {
  lower=$1 work=$2
  mkdir -p "$work/upper/etc/systemd/system" "$work/overlay-work" "$work/root" "$work/cgroup2"
  # /dev/console is a file that collects the boot messages: no getty can run on it.
  ln -sf /dev/null "$work/upper/etc/systemd/system/console-getty.service"
  exec unshare --mount --propagation private "$self" stage-boot "$lower" "$work"
}

stage_boot() {
  lower=$1 work=$2
  mount -t cgroup2 cgroup2 "$work/cgroup2"
  own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  cgroup="$work/cgroup2${own%/}/kelvra-root.$$"
  mkdir "$cgroup"
  mount -t overlay overlay \
    -o "lowerdir=$lower,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root"
  : >"$work/console.log"
  rc=0
  sh -c 'echo $$ >"$1/cgroup.procs" && exec setpriv --bounding-set "$2" \
           unshare --cgroup --pid --fork --kill-child --mount --net --uts --ipc \
           "$3" stage-init "$4" "$5" "$6"' \
    _ "$cgroup" "$dropped_caps" "$self" "$work/root" "$work/console.log" "$work/init.pid" \
    </dev/null >>"$work/console.log" 2>&1 || rc=$?
  # A power-off inside a PID namespace ends its first process with SIGINT (128 + 2).
  [ "$rc" -ne 130 ] || rc=0
  # Every process of the root has ended with its PID namespace; their cgroups can go, deepest first.
  for _ in $(seq 100); do
    find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ -d "$cgroup" ] || break
    sleep 0.05
  done
  [ ! -d "$cgroup" ] || echo "systemd_root: could not remove the cgroup $cgroup" >&2
  umount "$work/root"
  umount "$work/cgroup2"
  exit "$rc"
}

run() {
  work=$1
  shift
  pid=$(cat "$work/init.pid")
  exec nsenter --target "$pid" --mount --uts --ipc --net --pid --cgroup --root --wd \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"
}

[ $# -ge 1 ] || die "usage: $0 make CACHE | boot LOWER WORK | run WORK CMD..."
command=$1
shift
case $command in
  make) make_root "$@" ;;
  boot) boot "$@" ;;
  stage-boot) stage_boot "$@" ;;
  stage-init) stage_init "$@" ;;
  run) run "$@" ;;
  *) die "unknown command $command" ;;
esac
