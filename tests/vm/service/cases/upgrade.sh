# An upgrade in place as the README says (its inline sudo commands run as
# written): the unit runs a new daemon with config.ini as it was, lines the
# administrator added included.
trap '[ $? = 0 ] || svc_reset' EXIT
commands=$(svc_readme_inline '\*\*Upgrade\*\*' '\*\*Uninstall\*\*')
echo "$commands" | grep -q '^cmake --install build' || fail "no cmake --install in the README's upgrade item"
vm_exec <<'GUEST' || fail "config.ini before the upgrade"
systemctl stop "$UNIT"
printf '# kept by the upgrade\nPingTimeout=30\n' >> "$UNIT_CONFIG"
systemctl start "$UNIT"
unit_wait_running 90
cp -p "$UNIT_CONFIG" /root/config.ini.before
unit_show MainPID > /root/pid.before
GUEST
svc_run_as_readme "$commands" || fail "upgrading as the README says"
vm_exec 120 <<'GUEST' || fail "after the upgrade"
set -e
unit_wait_running 90
[ "$(unit_show MainPID)" != "$(cat /root/pid.before)" ] || { echo "the daemon was not restarted"; exit 1; }
cmp /root/config.ini.before "$UNIT_CONFIG" || { diff /root/config.ini.before "$UNIT_CONFIG"; exit 1; }
[ "$(stat -c %a "$UNIT_CONFIG")" = 600 ]
rm -f /root/config.ini.before /root/pid.before
GUEST
vm_exec <<<'unit_reset' > /dev/null || fail "reset"
