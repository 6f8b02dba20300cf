# `systemctl stop` while a client holds the keyboard and the disk: the daemon
# ends in order within the unit's stop time-out (SIGTERM, exit 0, its shutdown
# line), and usbhid and usb-storage take their devices back.
trap svc_reset EXIT
stop_in_guest() {
  vm_exec 200 <<'GUEST'
set -e
[ "$(interface_driver 1-1:1.0)" = usbfs ] && [ "$(interface_driver 2-6:1.0)" = usbfs ]
start=$(now_ms)
systemctl stop "$UNIT"
stopped=$(now_ms)
echo "stop-ms $((stopped - start))"
i=0
until [ "$(interface_driver 1-1:1.0)" = usbhid ] && [ "$(interface_driver 2-6:1.0)" = usb-storage ]; do
  i=$((i + 1))
  [ "$i" -lt 600 ] || { echo "drivers 120 s after the stop: $(interface_driver 1-1:1.0) $(interface_driver 2-6:1.0)"; exit 1; }
  usleep 200000
done
echo "drivers-ms $(($(now_ms) - start))"
wait_for_block sda 120
echo "$(unit_state)"
[ "$(unit_show ActiveState)" = inactive ] && [ "$(unit_show Result)" = success ]
unit_log | grep -F '>>> Shutdown <<<'
GUEST
}
step_stop() {
  local status=0
  stop_in_guest > "$RUN/stop.out" || status=$?
  cat "$RUN/stop.out"
  [ "$status" = 0 ] || fail "systemctl stop while devices are held"
  svc_figure "systemctl stop took $(sed -n 's/^stop-ms //p' "$RUN/stop.out") ms, both drivers back after $(sed -n 's/^drivers-ms //p' "$RUN/stop.out") ms"
}
vm_host_steps --gtest_filter='ServiceUnit.TheServiceStopsWhileTheKeyboardAndTheDiskAreHeld' ||
  fail "stop while the keyboard and the disk are held"
