# The daemon dies by SIGSEGV while a client holds the keyboard: the unit
# starts it again after its five-second delay, and the keyboard is back with
# usbhid (the daemon hands a device left without a driver back at start-up).
trap svc_reset EXIT
# Kills the daemon, waits for the unit's restart and for usbhid; prints the two
# delays.
crash_in_guest() {
  vm_exec 200 <<'GUEST'
set -e
[ "$(interface_driver 1-1:1.0)" = usbfs ]
restarts=$(unit_show NRestarts)
pid=$(unit_show MainPID)
start=$(now_ms)
kill -SEGV "$pid"
i=0
while :; do
  new=$(unit_show MainPID)
  [ "$new" = 0 ] || [ "$new" = "$pid" ] || break
  i=$((i + 1))
  [ "$i" -lt 300 ] || { echo "no new daemon after 60 s: $(unit_state)"; exit 1; }
  usleep 200000
done
restarted=$(now_ms)
echo "restart-ms $((restarted - start))"
[ "$(unit_show NRestarts)" = $((restarts + 1)) ] || { echo "restarts: $(unit_state)"; exit 1; }
journalctl -q --no-pager -o cat -u "$UNIT" -n 60 | grep -F 'status=11/SEGV'
unit_wait_running 90
i=0
until [ "$(interface_driver 1-1:1.0)" = usbhid ]; do
  i=$((i + 1))
  [ "$i" -lt 300 ] || { echo "the keyboard has driver $(interface_driver 1-1:1.0) 60 s after the restart"; exit 1; }
  usleep 200000
done
echo "usbhid-ms $(($(now_ms) - restarted))"
GUEST
}
step_crash() {
  local status=0
  crash_in_guest > "$RUN/crash.out" || status=$?
  cat "$RUN/crash.out"
  [ "$status" = 0 ] || fail "crash and restart"
  local delay
  delay=$(sed -n 's/^restart-ms //p' "$RUN/crash.out")
  svc_figure "restarted $delay ms after the SIGSEGV, usbhid back $(sed -n 's/^usbhid-ms //p' "$RUN/crash.out") ms after the restart"
  [ "$delay" -ge 5000 ] || fail "restarted after $delay ms, before the unit's 5 s delay"
}
step_released() {
  vm_wait_guest '[ "$(interface_driver 1-1:1.0)" = usbhid ]' 60 || fail "usbhid did not take the keyboard back"
}
vm_host_steps --gtest_filter='ServiceUnit.ACrashWhileTheKeyboardIsHeldRestartsTheDaemonAndTheKeyboardComesBack' ||
  fail "crash while the keyboard is held"
