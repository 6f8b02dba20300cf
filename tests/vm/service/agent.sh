#!/bin/bash
# The service lane's guest agent, run by tavlink-vm-agent.service from the
# shared directory at every boot: mounts the host's source and build trees at
# their host paths, waits for the USB devices QEMU attached and for systemd to
# finish booting, then runs the commands the host drops into /share/cmd (the
# same exchange as the busybox guest's /init) until the host asks for a
# power-off.
set -u
say() { echo "TAVLINK-VM: $*" > /dev/console; }

mkdir -p /share/cmd /share/out /usr/lib/tavlink-vm
cat /share/guest/guest-lib.sh /share/guest/service-lib.sh > /usr/lib/tavlink-vm/guest.sh

# The trees cmake --install reads (and the build tree it writes into), at the
# paths its scripts name: the source tree read-only, the build tree over it.
while read -r tag path; do
  mkdir -p "$path"
  mount -t 9p -o "trans=virtio,version=9p2000.L,cache=none,msize=262144" "$tag" "$path" || say "SHARE-FAILED $tag"
done < /share/mounts

want=$(cat /share/expect-devices 2>/dev/null || echo 0)
have=0
for _ in $(seq 1200); do
  have=$(ls /sys/bus/usb/devices | grep -cv ':')
  [ "$have" -ge "$want" ] && break
  sleep 0.1
done
state=$(timeout 600 systemctl is-system-running --wait)
say "SYSTEM $state"
[ "$state" = running ] || systemctl --failed --no-legend --plain > /dev/console 2>&1
say "BOOTED $(systemd-analyze time 2>/dev/null | head -n 1)"
say "READY devices=$have"
touch /share/out/ready

. /usr/lib/tavlink-vm/guest.sh
serve_host_commands
say "POWEROFF"
systemctl poweroff --no-block
