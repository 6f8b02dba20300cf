#!/bin/sh
# Prepares the service lane's guest: a Debian 12 root file system (minbase
# with systemd and what the unit and the checks need) made with debootstrap
# from the Debian archive the host's own apt sources name, with the kernel
# modules of the QEMU lane's kernel, as an ext4 disk image; and a small
# initramfs that mounts it and starts systemd. Both are cached outside the
# clone (TAVLINK_VM_CACHE, else XDG_CACHE_HOME/tavlink-vm, else
# /var/cache/tavlink-vm), keyed by what built them, and shared by every clone
# of the machine. Runs ../prepare.sh first (host packages, the kernel).
# Prints the path of the environment file on its last line.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
vm=$(cd "$here/.." && pwd)
SUITE=bookworm
# What the guest needs beyond minbase: the service manager as PID 1 and its
# device manager; cmake and binutils for the README's `cmake --install --strip`;
# the daemon's one shared library besides the C library; D-Bus for
# systemd-analyze and systemctl as an administrator uses them.
PACKAGES="systemd systemd-sysv udev kmod iproute2 dbus cmake binutils libenet7"
# What the initramfs loads to reach the root file system (ext4 asks for crc32c
# by a soft dependency, which insmod does not follow).
ROOT_MODULES="virtio_pci virtio_blk crc32c_generic ext4"
# Module directories the guest has no use for (hundreds of MB).
SKIPPED_MODULES="drivers/gpu drivers/media drivers/net/wireless drivers/net/ethernet drivers/infiniband \
  drivers/iio drivers/staging sound"
IMAGE_SIZE=1536M

log() { echo "prepare-service: $*" >&2; }

# A failed preparation leaves no description of an older guest behind.
rm -f "$vm/cache/service.env"
env_file=$("$vm/prepare.sh" | tail -n 1)
# shellcheck disable=SC1090
. "$env_file"

if [ -n "${TAVLINK_VM_CACHE:-}" ]; then
  cache=$TAVLINK_VM_CACHE
elif [ -n "${XDG_CACHE_HOME:-}" ]; then
  cache=$XDG_CACHE_HOME/tavlink-vm
else
  cache=/var/cache/tavlink-vm
fi
mkdir -p "$cache"
# One preparation at a time on the machine; a second one waits, then finds the cache.
exec 7> "$cache/.lock"
flock 7

# The first archive of the host's apt sources that serves the suite: one-line
# entries (sources.list, *.list) and deb822 stanzas (*.sources).
host_mirror() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed 's/#.*//; s/\[[^]]*\]//' "$f" | awk -v suite="$SUITE" '$1 == "deb" && $3 == suite { print $2; exit }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Comment lines go whole: left empty, they would end the stanza.
    sed '/^[[:space:]]*#/d; s/#.*//' "$f" | awk -v suite="$SUITE" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no" && uris != "") {
          split(uris, u, " "); print u[1]; found = 1; exit
        }
        types = suites = uris = enabled = ""
      }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0; else if (key == "suites") suites = $0
        else if (key == "uris") uris = $0; else if (key == "enabled") enabled = tolower($0) }
      END { if (!found) flush() }'
  done
}

# Root file systems (a debootstrap each) no clone has used for two weeks go.
find "$cache" -maxdepth 1 -name 'rootfs-*' -mtime +14 -exec rm -rf {} + 2>/dev/null || true

debootstrap_version=$(dpkg-query -W -f='${Version}' debootstrap 2>/dev/null || true)
[ -n "$debootstrap_version" ] || { log "debootstrap is not installed (scripts/install-deps.sh --tests)"; exit 1; }
rootfs_key=$(printf '%s\n' "$SUITE" minbase "$PACKAGES" "$debootstrap_version" | cksum | cut -d' ' -f1)
rootfs="$cache/rootfs-$rootfs_key.tar"
if [ ! -f "$rootfs" ]; then
  mirror=$(host_mirror | head -n 1)
  [ -n "$mirror" ] || { log "no apt source of the host serves $SUITE: cannot choose an archive"; exit 1; }
  log "debootstrap $SUITE from $mirror (minbase, $PACKAGES)"
  start=$(date +%s)
  tree="$cache/rootfs.tmp"
  rm -rf "$tree"
  debootstrap --variant=minbase --include="$(echo $PACKAGES | tr ' ' ,)" "$SUITE" "$tree" "$mirror" > "$cache/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache/debootstrap.log" >&2; [ ! -f "$tree/debootstrap/debootstrap.log" ] || tail -n 30 "$tree/debootstrap/debootstrap.log" >&2; log "debootstrap failed"; exit 1; }
  rm -rf "$tree/var/cache/apt/archives"/*.deb "$tree/var/lib/apt/lists"/*_* 2>/dev/null || true
  tar -C "$tree" --numeric-owner --xattrs -cf "$rootfs.tmp" .
  mv "$rootfs.tmp" "$rootfs"
  rm -rf "$tree"
  log "debootstrap took $(($(date +%s) - start)) s"
fi
touch "$rootfs"

moddir=${VM_KERNEL%/boot/*}/lib/modules/$VM_KERNEL_VERSION
image_key=$(printf '%s\n' "$rootfs_key" "$VM_KERNEL_VERSION" "$ROOT_MODULES" "$SKIPPED_MODULES" "$IMAGE_SIZE" |
  cat - "$0" "$here/root-init.sh" "$vm/modules.sh" /bin/busybox | cksum | cut -d' ' -f1)
image="$cache/image-$image_key.ext4"
initrd="$cache/initrd-$image_key.cpio.gz"
if [ ! -f "$image" ] || [ ! -f "$initrd" ]; then
  log "building the disk image"
  start=$(date +%s)
  . "$vm/modules.sh"
  stage="$cache/image.tmp"
  rm -rf "$stage"
  mkdir -p "$stage"
  tar -C "$stage" --numeric-owner --xattrs -xf "$rootfs"
  # The kernel's modules, for udev and modprobe.
  target="$stage/lib/modules/$VM_KERNEL_VERSION"
  mkdir -p "$target"
  skipped=$(echo $SKIPPED_MODULES | tr ' ' '|')
  (cd "$moddir" && find . -name '*.ko*' | grep -v -E "^\./kernel/($skipped)/" | cpio -pdm --quiet "$target")
  cp "$moddir/modules.order" "$moddir/modules.builtin" "$moddir/modules.builtin.modinfo" "$target/"
  depmod -b "$stage" "$VM_KERNEL_VERSION"

  echo tavlink-guest > "$stage/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\ttavlink-guest\n::1\tlocalhost ip6-localhost\n' > "$stage/etc/hosts"
  printf '/dev/vda\t/\text4\trw,noatime\t0\t0\n' > "$stage/etc/fstab"
  # A machine id of its own: an empty one would make systemd's first boot ask
  # questions on the console.
  tr -d - < /proc/sys/kernel/random/uuid > "$stage/etc/machine-id"
  # User networking: the host is 10.0.2.2; addresses fixed, so the network is
  # online without waiting for DHCP.
  mkdir -p "$stage/etc/systemd/network"
  cat > "$stage/etc/systemd/network/10-eth.network" <<'NET'
[Match]
Name=en* eth*

[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
LinkLocalAddressing=ipv6
NET
  # The agent: mounts the host's shared directory and runs the command loop
  # the host puts there at every boot (tests/vm/service/agent.sh).
  mkdir -p "$stage/usr/local/lib/tavlink-vm"
  cat > "$stage/usr/local/lib/tavlink-vm/agent-start" <<'START'
#!/bin/sh
set -eu
modprobe -a 9pnet_virtio 9p
mkdir -p /share
mountpoint -q /share || mount -t 9p -o trans=virtio,version=9p2000.L,cache=none share /share
exec /bin/bash /share/guest/agent.sh
START
  chmod 0755 "$stage/usr/local/lib/tavlink-vm/agent-start"
  cat > "$stage/etc/systemd/system/tavlink-vm-agent.service" <<'UNIT'
[Unit]
Description=Test guest agent (runs the host's commands)
After=systemd-udevd.service systemd-modules-load.service

[Service]
Type=simple
ExecStart=/usr/local/lib/tavlink-vm/agent-start
StandardOutput=journal+console
StandardError=journal+console
KillMode=process

[Install]
WantedBy=multi-user.target
UNIT
  systemctl --root="$stage" enable tavlink-vm-agent.service systemd-networkd.service systemd-networkd-wait-online.service > /dev/null 2>&1
  # No login prompt on the console (nobody logs in) and no periodic upkeep
  # (apt, file system checks): they cost time under emulation.
  systemctl --root="$stage" mask serial-getty@ttyS0.service getty@tty1.service systemd-firstboot.service \
    apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer > /dev/null 2>&1
  systemctl --root="$stage" set-default multi-user.target > /dev/null 2>&1

  rm -f "$image.tmp"
  mkfs.ext4 -q -F -L tavlink-root -d "$stage" "$image.tmp" "$IMAGE_SIZE" >&2
  mv "$image.tmp" "$image"

  # The initramfs: busybox, the modules for virtio and ext4, and /init.
  rm -rf "$stage"
  mkdir -p "$stage/bin" "$stage/etc" "$stage/lib/modules/$VM_KERNEL_VERSION"
  cp /bin/busybox "$stage/bin/busybox"
  cp "$here/root-init.sh" "$stage/init"
  chmod 0755 "$stage/init"
  module_order "$moddir" $ROOT_MODULES > "$stage/etc/modules"
  while read -r f; do
    mkdir -p "$stage/lib/modules/$VM_KERNEL_VERSION/$(dirname "$f")"
    cp "$moddir/$f" "$stage/lib/modules/$VM_KERNEL_VERSION/$f"
  done < "$stage/etc/modules"
  (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) > "$initrd.tmp"
  mv "$initrd.tmp" "$initrd"
  rm -rf "$stage"
  log "disk image and initramfs built in $(($(date +%s) - start)) s"
fi
touch "$image" "$initrd"
# Images of other keys no clone booted for a day go: one is made from the
# root file system in seconds. (A guest still running on one keeps reading it.)
find "$cache" -maxdepth 1 \( -name 'image-*.ext4' -o -name 'initrd-*.cpio.gz' \) -mtime +0 \
  ! -name "${image##*/}" ! -name "${initrd##*/}" -exec rm -f {} + 2>/dev/null || true

out="$vm/cache/service.env"
cat > "$out.tmp" <<ENV
VM_KERNEL_VERSION='$VM_KERNEL_VERSION'
VM_KERNEL='$VM_KERNEL'
VM_SERVICE_IMAGE='$image'
VM_SERVICE_INITRD='$initrd'
ENV
mv "$out.tmp" "$out"
echo "$out"
