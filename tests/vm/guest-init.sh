#!/bin/busybox sh
# /init of the test guest: mounts the kernel file systems, loads the USB stack,
# sets up the SourceSink gadget and the network, then runs the commands the host
# drops into the shared directory until the host asks for a power-off.
/bin/busybox --install -s /bin
export PATH=/bin
set -u

say() { echo "TAVLINK-VM: $*" > /dev/console; }

mkdir -p /proc /sys /dev /tmp /run /var/lib /share
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
echo /bin/modprobe > /proc/sys/kernel/modprobe

kver=$(uname -r)
while read -r module; do
  # Modules the kernel already asked for (crypto helpers) are loaded once.
  name=$(basename "$module" .ko | tr - _)
  [ -d "/sys/module/$name" ] && continue
  insmod "/lib/modules/$kver/$module" || say "MODULE-FAILED $module"
done < /etc/tavlink-vm/modules
mount -t configfs configfs /sys/kernel/config

# SourceSink gadget on dummy_hcd: a vendor-specific interface with one bulk IN
# and one bulk OUT endpoint (bulk source/sink traffic).
g=/sys/kernel/config/usb_gadget/sourcesink
mkdir "$g" "$g/strings/0x409" "$g/configs/c.1" "$g/functions/SourceSink.0"
echo 0x1d6b > "$g/idVendor"
echo 0x0104 > "$g/idProduct"
echo tav_test > "$g/strings/0x409/manufacturer"
echo "tav sourcesink" > "$g/strings/0x409/product"
echo 0001 > "$g/strings/0x409/serialnumber"
ln -s "$g/functions/SourceSink.0" "$g/configs/c.1/"
echo dummy_udc.0 > "$g/UDC" || say "GADGET-FAILED"

# User networking: the host is 10.0.2.2, and restrict=on drops everything that
# is not a forward from the host's loopback.
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2

mount -t 9p -o trans=virtio,version=9p2000.L,cache=none share /share || say "SHARE-FAILED"
mkdir -p /share/cmd /share/out

# USB enumeration runs in the background; wait (bounded) for the devices QEMU attached.
want=$(cat /share/expect-devices 2>/dev/null || echo 0)
i=0
while [ "$i" -lt 1200 ]; do
  have=$(ls /sys/bus/usb/devices | grep -cv ':')
  [ "$have" -ge "$want" ] && break
  i=$((i + 1))
  usleep 100000
done
say "READY devices=$have"
touch /share/out/ready

. /usr/lib/tavlink-vm/guest.sh
serve_host_commands
say "POWEROFF"
sync
poweroff -f
