#!/bin/sh
# Prepares the QEMU lane from scratch, caching what it can under tests/vm/cache/:
# the host packages, Debian's standard amd64 kernel (unpacked, never installed)
# and a base initramfs with busybox and the kernel modules the guest loads.
# Prints the path of the cache's environment file on its last line.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache="$here/cache"
mkdir -p "$cache"
# One preparation at a time per tree; a second one waits, then finds the cache.
exec 8> "$cache/.lock"
flock 8

# The modules the guest loads; their dependencies are added from modules.dep.
WANTED_MODULES="usb-common usbcore xhci-hcd xhci-pci usbhid hid-generic usb-storage sd_mod \
  crc64-rocksoft-generic crct10dif-generic virtio_pci virtio_net 9pnet_virtio 9p \
  ftdi_sio snd-usb-audio dummy_hcd libcomposite usb_f_ss_lb"
# Shipped but not loaded at boot (modprobe): the kernel's own USB/IP, which the
# server benchmark measures beside the daemon. Loaded, it adds two root hubs.
ON_DEMAND_MODULES="usbip-core usbip-host vhci-hcd"

log() { echo "prepare: $*" >&2; }

"$root/scripts/install-deps.sh" --tests

# Resolve the versioned package behind linux-image-amd64 (the standard flavour:
# the cloud flavour has no USB). Fall back on a cached kernel when apt cannot say.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*-amd64\)$/\1/p' | head -n 1
}
pkg=$(kernel_package)
if [ -z "$pkg" ]; then
  apt-get update -qq >&2 || true
  pkg=$(kernel_package)
fi
if [ -z "$pkg" ]; then
  pkg=$(cd "$cache" && ls -d kernel-linux-image-*/.done 2>/dev/null | tail -n 1 | sed 's|^kernel-||; s|/.done$||')
  [ -n "$pkg" ] || { log "cannot resolve the kernel package behind linux-image-amd64"; exit 1; }
  log "apt gave no answer, using the cached $pkg"
fi
kver=${pkg#linux-image-}
kdir="$cache/kernel-$pkg"

if [ ! -f "$kdir/.done" ]; then
  log "fetching $pkg"
  rm -rf "$kdir" "$cache/dl"
  mkdir -p "$cache/dl"
  # _apt cannot write into a root-owned work tree; the download then runs as root.
  (cd "$cache/dl" && apt-get download -q "$pkg" >&2)
  mkdir -p "$kdir.tmp"
  dpkg-deb -x "$cache"/dl/"$pkg"_*.deb "$kdir.tmp"
  # The package ships no modules.dep (its install hook would make it).
  depmod -b "$kdir.tmp" "$kver"
  rm -rf "$cache/dl"
  mv "$kdir.tmp" "$kdir"
  touch "$kdir/.done"
fi
moddir="$kdir/lib/modules/$kver"

. "$here/modules.sh"

busybox=/bin/busybox
key=$(printf '%s\n%s\n%s\n' "$pkg" "$WANTED_MODULES" "$ON_DEMAND_MODULES" | cat - "$busybox" | cksum | cut -d' ' -f1)
base="$cache/base-$key.cpio.gz"
if [ ! -f "$base" ]; then
  log "building the base initramfs"
  stage="$cache/stage.tmp"
  rm -rf "$stage"
  mkdir -p "$stage/bin" "$stage/lib/modules/$kver" "$stage/etc/tavlink-vm"
  cp "$busybox" "$stage/bin/busybox"
  module_order "$moddir" $WANTED_MODULES > "$stage/etc/tavlink-vm/modules"
  module_order "$moddir" $WANTED_MODULES $ON_DEMAND_MODULES | while read -r f; do
    mkdir -p "$stage/lib/modules/$kver/$(dirname "$f")"
    cp "$moddir/$f" "$stage/lib/modules/$kver/$f"
  done
  cp "$moddir/modules.order" "$moddir/modules.builtin" "$moddir/modules.builtin.modinfo" "$stage/lib/modules/$kver/"
  # A modules.dep of the copied set, so the kernel's own module requests work too.
  depmod -b "$stage" "$kver"
  (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) > "$base.tmp"
  mv "$base.tmp" "$base"
  rm -rf "$stage"
  for old in "$cache"/base-*.cpio.gz; do [ "$old" = "$base" ] || rm -f "$old"; done
fi

env="$cache/vm.env"
cat > "$env.tmp" <<ENV
VM_KERNEL_VERSION='$kver'
VM_KERNEL='$kdir/boot/vmlinuz-$kver'
VM_BASE_INITRD='$base'
ENV
mv "$env.tmp" "$env"
echo "$env"
