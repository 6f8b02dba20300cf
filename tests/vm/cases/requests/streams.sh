# Bulk streams from the host on a USB Attached SCSI disk plugged in for the
# case (2-8, USB 3 root port 8). The storage device of the guest speaks
# bulk-only transport, which has no streams.
image=$RUN/uas.img
rm -f "$image"
truncate -s 1M "$image"
head -c 512 /dev/urandom | dd of="$image" conv=notrunc status=none
id=uas$$
vm_monitor "drive_add 0 if=none,id=${id}disk,file=$image,format=raw" > /dev/null
vm_monitor "device_add usb-uas,id=$id,bus=xhci.0,port=8"
vm_monitor "device_add scsi-hd,bus=$id.0,scsi-id=0,lun=0,drive=${id}disk"
# A hot-plugged UAS device waits for its disk before it attaches.
vm_monitor "qom-set /machine/peripheral/$id attached true"
trap 'vm_daemon_cleanup; vm_monitor "device_del $id" > /dev/null; vm_exec <<<"usb_drivers_back" > /dev/null || true' EXIT
vm_wait_guest '[ -e /sys/bus/usb/devices/2-8/2-8:1.0 ]' 60 || fail "the UAS disk did not appear"
vm_usb_snapshot > /dev/null
vm_daemon_start "PingTimeout=300"
TAVLINK_VM_UAS_IMAGE=$image vm_host_tests --gtest_filter='GuestUasStreams.*' || fail "bulk streams"
vm_daemon_stop
vm_monitor "device_del $id"
vm_wait_guest '[ ! -e /sys/bus/usb/devices/2-8 ]' 60 || fail "the UAS disk is still there"
