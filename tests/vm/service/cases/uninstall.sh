# The README's uninstall lines, run as written: the unit is gone and so is
# every file `cmake --install` put in place, the settings and the unit's state
# directory; installed again as the README says, the service runs as before.
trap '[ $? = 0 ] || svc_reset' EXIT
build=$(vm_build_dir)
commands=$(svc_readme_lines '^- \*\*Uninstall\*\*' '^##')
echo "$commands" | grep -q '^systemctl disable --now tavlinkd' || fail "no disable --now line in the README's uninstall item"
vm_exec <<<"cp '$build/install_manifest.txt' /root/installed-files" || fail "no install manifest"
svc_run_as_readme "$commands" || fail "uninstalling as the README says"
left=$(vm_exec <<'GUEST'
[ "$(systemctl show -p LoadState --value tavlinkd)" = not-found ] || echo "the unit: $(systemctl show -p LoadState --value tavlinkd)"
for dir in /etc/tavlinkd /var/lib/tavlinkd; do [ ! -e "$dir" ] || echo "$dir"; done
# The manifest ends without a newline.
while read -r file || [ -n "$file" ]; do [ ! -e "$file" ] || echo "$file"; done < /root/installed-files
rm -f /root/installed-files
GUEST
) || fail "checking what is left"
status=0
[ -z "$left" ] || { echo "left after the README's uninstall: $left"; status=1; }
# The service back as the install case put it, whatever was left.
svc_run_as_readme "$(svc_readme_lines '^## Installing on a host' '^##')" || fail "installing again"
vm_exec 120 <<<'unit_wait_running 90' || fail "the unit after installing again"
[ "$status" = 0 ] || fail "the README's uninstall left files"
