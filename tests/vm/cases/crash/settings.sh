# usbfs_memory_mb raised from 16 to 64 and a device node the daemon made (the
# keyboard's /dev node is missing) survive a SIGKILL; the next start sets the
# limit back and removes the node before it goes on, and its own stop leaves 16.
node=$(vm_exec <<<'printf "/dev/bus/usb/%03d/%03d" "$(cat /sys/bus/usb/devices/1-1/busnum)" "$(cat /sys/bus/usb/devices/1-1/devnum)"')
dev=$(vm_exec <<<'cat /sys/bus/usb/devices/1-1/dev')
made=/opt/tavlink/$(printf '%s' "${node#/dev/}" | tr / _)
restore_node() { vm_exec <<<"[ -e $node ] || mknod -m 0664 $node c ${dev%:*} ${dev#*:}"; }
trap 'vm_daemon_cleanup; restore_node; vm_exec <<<"echo 16 > /sys/module/usbcore/parameters/usbfs_memory_mb; rm -f /opt/tavlink/host-changes $made"' EXIT
mb() { vm_exec <<<'cat /sys/module/usbcore/parameters/usbfs_memory_mb'; }
vm_exec <<<"echo 16 > /sys/module/usbcore/parameters/usbfs_memory_mb; rm $node"
vm_daemon_start "PingTimeout=300"
vm_wait_log "at address 11" 60
[ "$(mb)" = 64 ] || fail "usbfs_memory_mb is $(mb) while the daemon runs"
vm_exec <<<"[ -c $made ]" || fail "the daemon made no node at $made"
vm_daemon_kill
[ "$(mb)" = 64 ] || fail "the crash did not leave usbfs_memory_mb at 64"
vm_exec <<<"[ -c $made ]" || fail "the crash did not leave the node"
restore_node
vm_daemon_start "PingTimeout=300"
vm_wait_log "at address 11" 60
vm_daemon_log | grep -qF "Set usbfs_memory_mb back to 16" || fail "no line for usbfs_memory_mb set back"
vm_daemon_log | grep -qF "Removed device node $made, made by an earlier run" || fail "no line for the node removed"
vm_exec <<<"[ ! -e $made ]" || fail "the node the earlier run made is still there"
vm_daemon_stop
[ "$(mb)" = 16 ] || fail "the stop left usbfs_memory_mb at $(mb)"
