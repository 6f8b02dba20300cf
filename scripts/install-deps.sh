#!/bin/sh
# install-deps.sh [--tests]: installs what building tavlinkd needs (Debian 12);
# with --tests also what its tests need (sanitizer and fuzzer toolchain, the
# QEMU lane's tools and the 32-bit ARM cross lane). Idempotent: installs only
# the packages that are missing.
set -e
PACKAGES="build-essential cmake ninja-build pkg-config liblz4-dev libmbedtls-dev libenet-dev libavahi-core-dev"
TEST_PACKAGES="libgtest-dev clang libclang-rt-14-dev mount util-linux iproute2 openssl linux-libc-dev \
  qemu-system-x86 busybox-static cpio kmod socat procps python3 python3-cryptography debootstrap e2fsprogs"
# The 32-bit ARM lane: the cross compiler, user-mode emulation for its tests and
# the armhf -dev packages (static archives) of every library the daemon links.
# On a Debian 12 host they also upgrade the host's libc6 to libc6:armhf's version.
ARMHF_PACKAGES="g++-arm-linux-gnueabihf qemu-user libc6-dev:armhf linux-libc-dev:armhf \
  libmbedtls-dev:armhf liblz4-dev:armhf libgtest-dev:armhf libenet-dev:armhf libavahi-core-dev:armhf"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
wanted=$PACKAGES
if [ "${1:-}" = "--tests" ]; then
  wanted="$wanted $TEST_PACKAGES $ARMHF_PACKAGES"
  dpkg --print-foreign-architectures | grep -qx armhf || $SUDO dpkg --add-architecture armhf
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--tests]" >&2
  exit 2
fi
missing=""
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update -qq || true
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
