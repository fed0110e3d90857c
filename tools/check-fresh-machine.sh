#!/usr/bin/env bash
# Runs the README's two commands from a fresh clone on a machine that has none of their
# packages: a minimal Debian 12 (debootstrap --variant=minbase) in a scratch folder,
# entered with chroot. Each command runs first as an ordinary user, where it must stop
# and print the apt-get line, then as root, where it must install its packages itself
# and succeed: tools/demo.sh, then tools/run-tests.sh (every test). Last, the Debian
# package of that build is installed with dpkg -i and used by the book.
#
#   tools/check-fresh-machine.sh [REPOSITORY]      (default: this clone's HEAD)
#
# Needs root and Debian's mirror (FRESH_MIRROR). FRESH_KEEP=1 keeps the scratch folder.
# About 5 minutes on two cores: debootstrap 30 to 60 s, the demo 45 s with its packages,
# tools/run-tests.sh under 3 minutes with its packages, the Debian package 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/debian-packages.sh
repository=${1:-$PWD}
mirror=${FRESH_MIRROR:-http://deb.debian.org/debian}
suite=bookworm

((EUID == 0)) || { echo "check-fresh-machine: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

root=$(mktemp -d /var/tmp/quenta-fresh.XXXXXX)
chmod 755 "$root"  # the root folder of the new system
mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}"; done
  # Never across a mount point that is still there: /dev is the host's.
  if [[ -z ${FRESH_KEEP:-} ]] && ! grep -q " $root/" /proc/mounts; then
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # a time limit still unmounts and removes
mount_in() {  # mount_in TARGET mount-arguments...
  local target=$root$1
  shift
  mount "$@" "$target"
  mounts+=("$target")
}

step() { echo; echo "== fresh machine: $*"; }

step "Debian 12 minimal system in $root"
started=$SECONDS
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -20 "$root.debootstrap.log" >&2; exit 1; }
rm -f "$root.debootstrap.log"
echo "($((SECONDS - started)) s)"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# What an installed system has and debootstrap leaves out: localhost by name.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev --bind /dev
mount_in /dev/pts --bind /dev/pts
chroot "$root" useradd --create-home newcomer
# No service starts inside the chroot: PostgreSQL's package would start its cluster on
# the shared network and keep the chroot's mounts busy. The tests start their own.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

step "fresh clone of $repository"
git clone --quiet --no-local "$repository" "$root/home/newcomer/quenta"
chroot "$root" chown -R newcomer:newcomer /home/newcomer/quenta

# A login-like environment: nothing of this machine's PATH or variables.
as() {  # as USER COMMAND...
  local user=$1 home=/root
  shift
  [[ $user == root ]] || home=/home/$user
  chroot --userspec="$user:$user" "$root" env -i HOME="$home" LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c 'cd /home/newcomer/quenta && "$@"' bash "$@"
}

# As a user: no build, just the exact line to run as root.
expect_apt_line() {  # expect_apt_line COMMAND PACKAGE...
  local command=$1 out=$root/tmp/out.txt
  shift
  if as newcomer "$command" >"$out" 2>&1; then
    cat "$out"; echo "check-fresh-machine: $command did not stop without its packages" >&2; exit 1
  fi
  cat "$out"
  grep -qF "apt-get update && apt-get install -y --no-install-recommends $*" "$out" ||
    { echo "check-fresh-machine: $command did not print the apt-get line for: $*" >&2; exit 1; }
}

step "tools/demo.sh as a user"
expect_apt_line tools/demo.sh "${quenta_packages_demo[@]}"
step "tools/demo.sh as root"
started=$SECONDS
as root tools/demo.sh
[[ -s $root/home/newcomer/quenta/build-demo/demo/protocol.txt ]] ||
  { echo "check-fresh-machine: the demo wrote no protocol" >&2; exit 1; }
echo "(demo: $((SECONDS - started)) s with the package installation)"

step "tools/run-tests.sh as a user"
expect_apt_line tools/run-tests.sh "${quenta_packages_tests[@]}"
step "tools/run-tests.sh as root"
started=$SECONDS
as root tools/run-tests.sh
echo "(run-tests: $((SECONDS - started)) s)"

# The Debian package of that build, installed as a user of the library would (its
# dependencies must already be there), and used by the book: the programs on PATH,
# pkg-config, the CMake package, both examples.
step "the Debian package installed with dpkg -i, and its consumers"
as root bash -euo pipefail -c '
  (cd build && cpack -G DEB -B /tmp/deb >/dev/null)
  dpkg -i /tmp/deb/telvar_*.deb >/dev/null
  dpkg -L telvar
  status=0; ombrel >/tmp/usage.txt || status=$?
  head -1 /tmp/usage.txt; [[ $status == 255 ]]
  echo "pkg-config: $(pkg-config --cflags --libs telvar)"
  cp -r examples /tmp/examples
  make -s -C /tmp/examples/c
  cmake -S /tmp/examples/cmake -B /tmp/examples/cmake/build -G Ninja >/dev/null
  cmake --build /tmp/examples/cmake/build >/dev/null
  # The chroot shares the host network: a free port, not the default one.
  . tools/quenta-sim.sh
  quenta_sim_start quenta-sim /tmp/sim.log
  trap quenta_sim_stop EXIT
  export TELVAR_COM3=$QUENTA_SIM_URL
  /tmp/examples/c/uptime 3
  /tmp/examples/cmake/build/telvar_status 3
'
echo "== fresh machine: all checks passed"
