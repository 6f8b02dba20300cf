# A ClientAuthorization script that refuses (exit status 0) answers the use
# with -4; the command gets the client and the device, and the keyboard stays
# with usbhid.
vm_exec <<'GUEST' || fail "write the authorization script"
printf '#!/bin/sh\necho "$@" > /tmp/binding-auth.seen\nexit 0\n' > /tmp/binding-auth.sh
chmod +x /tmp/binding-auth.sh
rm -f /tmp/binding-auth.seen
GUEST
trap 'vm_daemon_cleanup; echo "rm -f /tmp/binding-auth.sh /tmp/binding-auth.seen" | vm_exec > /dev/null' EXIT
vm_daemon_start "$(printf '%s\n' PingTimeout=600 'ClientAuthorization=/tmp/binding-auth.sh $CLIENT_ID$ $VENDOR_ID$ $PRODUCT_ID$')"
vm_host_tests --gtest_filter='GuestBinding.ARefusingAuthorizationCommandGivesUnauthorized' || fail "refused use"
vm_exec <<'GUEST' || fail "the authorization command or the keyboard's driver"
seen=$(cat /tmp/binding-auth.seen)
[ "$seen" = "alice 0627 0001" ] || { echo "the command got '$seen'"; exit 1; }
[ "$(interface_driver 1-1:1.0)" = usbhid ] || { echo "the keyboard lost usbhid"; exit 1; }
GUEST
vm_daemon_log | grep -qF "Error binding device 11 [0627:0001] to connection 1, BIND_UNAUTHORIZED" ||
  fail "no refusal line"
vm_daemon_log | grep -q "BOUND to connection" && fail "something was bound"
vm_daemon_stop
