# A device removed through the monitor while a URB is in flight: the guest
# program sees the URB end with -ESHUTDOWN and every later call fail ENODEV.
vm_monitor "device_add usb-tablet,id=gone,bus=xhci.0,port=7"
trap 'vm_monitor "device_del gone" > /dev/null' EXIT
vm_wait_guest '[ -e /sys/bus/usb/devices/1-7/1-7:1.0 ]' 60 || fail "the tablet did not appear"
rm -f "$RUN/share/out/removal.signal" "$RUN/share/out/removal.rc"
vm_exec <<'GUEST'
(
  TAVLINK_VM_DEVICE=1-7 TAVLINK_VM_SIGNAL=/share/out/removal.signal \
    /opt/tavlink/vm_guest_tests --gtest_color=no --gtest_filter='HotRemoval.*' > /share/out/removal.out 2>&1
  echo $? > /share/out/removal.rc
) > /dev/null 2>&1 &
GUEST
start=$SECONDS
until [ -e "$RUN/share/out/removal.signal" ] || [ -e "$RUN/share/out/removal.rc" ]; do
  [ $((SECONDS - start)) -lt 60 ] || fail "the guest program did not submit its URB"
  sleep 0.2
done
vm_monitor "device_del gone"
start=$SECONDS
until [ -e "$RUN/share/out/removal.rc" ]; do
  [ $((SECONDS - start)) -lt 150 ] || fail "the guest program did not end"
  sleep 0.2
done
cat "$RUN/share/out/removal.out"
grep -q 'PASSED.* 1 test' "$RUN/share/out/removal.out" || fail "removal with a URB in flight"
[ "$(cat "$RUN/share/out/removal.rc")" = 0 ] || fail "the guest program failed"
