# The daemon starts in the guest, logs that it runs, and stops cleanly on
# SIGTERM, handing the kernel's driver auto-probing back as it found it.
vm_exec <<'GUEST' || fail "daemon start/stop"
set -e
printf "AutoAttachToKernel=0\nUseAVAHI=0\n" | daemon_start
grep -F '>>> Starting' "$DAEMON_LOG"
[ "$(cat /sys/bus/usb/drivers_autoprobe)" = 0 ] || { echo "auto-probing still on while running"; exit 1; }
status=$(daemon_stop TERM)
[ "$status" = 0 ] || { echo "exit status $status"; exit 1; }
grep -F '>>> Shutdown <<<' "$DAEMON_LOG"
grep -q 'Stopping' "$DAEMON_OUT"
[ "$(cat /sys/bus/usb/drivers_autoprobe)" = 1 ] || { echo "auto-probing not restored"; exit 1; }
GUEST
