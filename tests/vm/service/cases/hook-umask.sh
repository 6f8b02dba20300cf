# Hooks get the file-creation mask the unit starts the daemon with
# (UMask=0077): a hook's files in root's home and in the configuration
# directory are root's alone.
# The hook runs once per device: the files go once the daemon runs without it.
trap 'svc_reset; vm_exec <<<"rm -f /root/tavlink-hook.umask /etc/tavlinkd/tavlink-hook.file" > /dev/null' EXIT
vm_exec <<<'rm -f /root/tavlink-hook.umask /etc/tavlinkd/tavlink-hook.file' || fail "clean up"
svc_configure 'onEnumeration=umask > /root/tavlink-hook.umask; : > /etc/tavlinkd/tavlink-hook.file'
vm_wait_guest '[ -s /root/tavlink-hook.umask ] && [ -e /etc/tavlinkd/tavlink-hook.file ]' 60 ||
  fail "the onEnumeration hook did not run"
vm_exec <<'GUEST' || fail "a hook's files are readable by others"
umask=$(cat /root/tavlink-hook.umask)
modes="$(stat -c %a /root/tavlink-hook.umask) $(stat -c %a /etc/tavlinkd/tavlink-hook.file)"
echo "the hook's umask: $umask, its files' modes: $modes"
[ "$umask" = 0077 ] && [ "$modes" = "600 600" ]
GUEST
