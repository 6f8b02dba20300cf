# The build installed as the README's install section says, its sudo lines
# run as written (cmake --install, the configuration directory and config.ini,
# daemon-reload, enable --now): the three files it names are in place, the
# unit is enabled and running under systemd, and the daemon listens dual-stack
# on the port the host reaches.
trap '[ $? = 0 ] || vm_exec <<<"cat $(vm_build_dir)/install_manifest.txt" || true' EXIT
commands=$(svc_readme_lines '^## Installing on a host' '^##')
echo "$commands" | grep -q '^cmake --install build' || fail "no cmake --install line in the README's install section"
echo "$commands" | grep -q '^systemctl enable --now tavlinkd' || fail "no enable --now line in the README's install section"
start=$SECONDS
svc_run_as_readme "$commands" || fail "installing as the README says"
svc_figure "installed and started in $((SECONDS - start)) s"
vm_exec 120 <<GUEST || fail "the installed files or the unit"
set -e
unit_wait_running 90
sed 's/^/installed: /' '$(vm_build_dir)/install_manifest.txt'
[ "\$(sort '$(vm_build_dir)/install_manifest.txt' | tr '\n' ' ')" = \
  "/usr/local/lib/systemd/system/tavlinkd.service /usr/local/sbin/tavlinkd /usr/local/share/doc/tavlinkd/config.ini.example " ]
[ "\$(systemctl is-enabled tavlinkd)" = enabled ]
[ "\$(stat -c %a /etc/tavlinkd) \$(stat -c %a /etc/tavlinkd/config.ini)" = "700 600" ]
unit_log | grep -F 'Listening on'
GUEST
svc_log | grep -qF 'Listening on all network interfaces at TCP port 7575 (IPv6 dual-stack)' ||
  fail "the unit's daemon does not listen dual-stack"
