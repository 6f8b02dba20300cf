# The daemon's usbfs engine against the real kernel: control, interrupt, bulk,
# SCSI over bulk-only transport, reset, clear halt, isochronous and zero copy.
vm_exec 240 <<<'/opt/tavlink/vm_guest_tests --gtest_color=no --gtest_filter=EngineProbe.*:-EngineKeys.*' || fail "engine probe"

# Interrupt IN on the keyboard: the probe waits for key presses, which the host
# sends through the QEMU monitor while the probe's marker file exists.
vm_exec <<'GUEST' || fail "start the keyboard probe"
rm -f /tmp/key-probe.out /tmp/key-probe.rc /tmp/tavlink-keys-wanted
(/opt/tavlink/vm_guest_tests --gtest_color=no --gtest_filter='EngineKeys.*' > /tmp/key-probe.out 2>&1
 echo $? > /tmp/key-probe.rc) < /dev/null > /dev/null 2>&1 &
GUEST
state=
for _ in $(seq 1 240); do
  state=$(vm_exec <<<'if [ -e /tmp/key-probe.rc ]; then echo done; elif [ -e /tmp/tavlink-keys-wanted ]; then echo want; fi')
  [ "$state" = done ] && break
  [ "$state" = want ] && vm_monitor 'sendkey a' > /dev/null
  sleep 0.5
done
vm_exec <<<'cat /tmp/key-probe.out; exit "$(cat /tmp/key-probe.rc 2>/dev/null || echo 1)"' || fail "keyboard probe"
