# TCPPort=70000 is a configuration the daemon cannot start with: the unit ends
# failed and stays so past its restart delay (no restart loop); fixed, it
# starts again.
trap svc_reset EXIT
vm_exec 150 <<'GUEST' || fail "the unit with a bad port"
set -e
systemctl stop "$UNIT"
printf 'TCPPort=70000\n' > "$UNIT_CONFIG"
systemctl start "$UNIT" || true
unit_wait_state failed 60
# Five seconds is the unit's restart delay: twice that and more, nothing came.
sleep 12
echo "after 12 s: $(unit_state)"
[ "$(unit_show ActiveState)" = failed ]
[ "$(unit_show NRestarts)" = 0 ]
status=$(unit_show ExecMainStatus)
[ "$status" = 1 ] || [ "$status" = 6 ]
journalctl -q --no-pager -o cat -u "$UNIT" -n 40 | grep -F 'not a port number from 0 to 65535'
GUEST
