# With AutoAttachToKernel=1 a client's request switches auto-probing off, and
# a SIGKILL leaves it off. The next start sets it back to 1 before anything
# else, with one line, and its stop leaves 1.
trap 'vm_daemon_cleanup; vm_exec <<<"echo 1 > /sys/bus/usb/drivers_autoprobe; rm -f /opt/tavlink/host-changes"' EXIT
autoprobe() { vm_exec <<<'cat /sys/bus/usb/drivers_autoprobe'; }
vm_daemon_start "AutoAttachToKernel=1"
[ "$(autoprobe)" = 1 ] || fail "auto-probing is $(autoprobe) before the request"
vm_host_tests --gtest_filter='GuestClientChanges.SwitchesAutoprobingOff' || fail "the request"
vm_daemon_log | grep -qF "Turned drivers_autoprobe OFF" || fail "no line for the request"
[ "$(autoprobe)" = 0 ] || fail "the request left auto-probing at $(autoprobe)"
vm_daemon_kill
[ "$(autoprobe)" = 0 ] || fail "the crash did not leave auto-probing off"

vm_daemon_start "AutoAttachToKernel=1"
vm_daemon_log | grep -qF "Set drivers_autoprobe back to 1" || fail "no line for the auto-probing set back"
[ "$(autoprobe)" = 1 ] || fail "auto-probing is $(autoprobe) after the restart"
vm_daemon_stop
[ "$(autoprobe)" = 1 ] || fail "the restarted daemon's stop left auto-probing at $(autoprobe)"
vm_exec <<<'[ ! -e /opt/tavlink/host-changes ]' || fail "the clean stop left its record"
