# The daemon takes every real device of the guest at start-up, each with its
# "Found" line built from the guest's own sysfs, and none of the root hubs.
snap=$(vm_usb_snapshot)
vm_daemon_start ""
expected=$(for name in $(ls "$snap" | grep -v -e : -e '^usb'); do vm_found_line "$snap" "$name"; done | sort)
diff <(echo "$expected") <(vm_found_lines) || fail "found devices differ (< expected, > daemon)"
vm_daemon_log | grep -q "at address [123]$" && fail "a root hub was taken"
vm_daemon_stop
