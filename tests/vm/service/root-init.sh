#!/bin/busybox sh
# /init of the service lane's initramfs: loads what reaches the root file
# system (virtio, ext4), mounts it and hands over to systemd as PID 1.
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /newroot
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
kver=$(uname -r)
while read -r module; do
  insmod "/lib/modules/$kver/$module" 2> /dev/null
done < /etc/modules
i=0
while [ ! -b /dev/vda ] && [ "$i" -lt 300 ]; do
  i=$((i + 1))
  usleep 100000
done
if ! mount -t ext4 -o rw,noatime /dev/vda /newroot; then
  echo "TAVLINK-VM: ROOT-FAILED no root file system on /dev/vda" > /dev/console
  poweroff -f
fi
umount /proc /sys
mount --move /dev /newroot/dev 2> /dev/null || umount /dev
exec switch_root /newroot /lib/systemd/systemd
