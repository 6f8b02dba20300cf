# Bulk-only transport from the host on the bound USB 3 disk (2-6): READ(10)
# returns the image's bytes and WRITE(10) changes them; once the disk is back
# with usb-storage the guest reads the written blocks. The blocks are restored.
image=$RUN/storage.img
blocks="bs=512 skip=64 count=8"
# shellcheck disable=SC2086
dd if="$image" of="$RUN/share/out/storage-before.bin" $blocks status=none
restore() {
  vm_daemon_cleanup
  vm_exec <<'GUEST' > /dev/null || true
usb_drivers_back
wait_for_block sda 60 && dd if=/share/out/storage-before.bin of=/dev/sda bs=512 seek=64 count=8 conv=notrunc,fsync 2> /dev/null
GUEST
}
trap restore EXIT
vm_usb_snapshot > /dev/null
vm_daemon_start "PingTimeout=300"
TAVLINK_VM_IMAGE=$image vm_host_tests --gtest_filter='GuestStorage.*' || fail "bulk-only transport"
# shellcheck disable=SC2086
written=$(dd if="$image" $blocks status=none | md5sum | cut -d' ' -f1)
seen=$(vm_exec <<'GUEST'
wait_for_block sda 60 || exit 1
dd if=/dev/sda bs=512 skip=64 count=8 2> /dev/null | md5sum | cut -d' ' -f1
GUEST
) || fail "the disk did not come back to usb-storage after stop using: $seen"
[ "$seen" = "$written" ] || fail "the guest reads $seen where the image holds $written"
vm_daemon_stop
