#!/bin/sh
# Installs what building and testing tavlinkd needs (Debian 12). Idempotent.
set -e
PACKAGES="build-essential cmake ninja-build pkg-config mount liblz4-dev libmbedtls-dev libenet-dev libavahi-core-dev libgtest-dev \
  clang libclang-rt-14-dev util-linux iproute2 openssl linux-libc-dev \
  qemu-system-x86 busybox-static cpio kmod socat procps python3 python3-cryptography"
# The 32-bit ARM lane: the cross compiler, user-mode emulation for its tests and
# the armhf -dev packages (static archives) of every library the daemon links.
ARMHF_PACKAGES="g++-arm-linux-gnueabihf qemu-user libc6-dev:armhf linux-libc-dev:armhf \
  libmbedtls-dev:armhf liblz4-dev:armhf libgtest-dev:armhf libenet-dev:armhf libavahi-core-dev:armhf"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
dpkg --print-foreign-architectures | grep -qx armhf || $SUDO dpkg --add-architecture armhf
missing=""
for p in $PACKAGES $ARMHF_PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
