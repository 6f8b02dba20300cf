#!/bin/sh
# Installs what building and testing tavlinkd needs (Debian 12). Idempotent.
set -e
PACKAGES="build-essential cmake ninja-build pkg-config liblz4-dev libmbedtls-dev libenet-dev libgtest-dev \
  clang libclang-rt-14-dev util-linux iproute2 openssl linux-libc-dev \
  qemu-system-x86 busybox-static cpio kmod socat python3-cryptography"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
