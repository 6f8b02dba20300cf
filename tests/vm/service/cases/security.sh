# The service manager's own rating of the unit's protections, printed for the
# record (lower: less exposed).
out=$(vm_exec 120 <<<'systemd-analyze security --no-pager tavlinkd') || { echo "$out"; fail "systemd-analyze security"; }
echo "$out"
score=$(echo "$out" | sed -n 's/.*Overall exposure level for tavlinkd.service: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "no overall exposure level"
svc_figure "systemd-analyze security: $(echo "$out" | grep -o 'Overall exposure level for [^:]*: [0-9.]* [A-Z]*')"
