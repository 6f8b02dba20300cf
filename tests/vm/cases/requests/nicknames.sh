# A nickname set from the host shows in the device info of the keyboard (1-1)
# only, and the daemon started again from the config.ini it left still shows it.
trap 'vm_daemon_cleanup' EXIT
vm_daemon_start "PingTimeout=300"
vm_host_tests --gtest_filter='GuestHubRequests.NicknameShownInTheDeviceList' || fail "nickname"
vm_daemon_stop
kept=$(vm_exec <<<'grep "^DeviceNicknames=" "$DAEMON_DIR/config.ini"') || fail "no DeviceNicknames in config.ini"
[ "$kept" = "DeviceNicknames=desk keyboard,0627,0001,11" ] || fail "saved as '$kept'"
vm_daemon_start "$(printf 'PingTimeout=300\n%s' "$kept")"
vm_host_tests --gtest_filter='GuestHubRequests.NicknameKeptAfterTheRestart' || fail "nickname after the restart"
vm_daemon_stop
