# The forward from the host's loopback reaches the daemon's port in the guest,
# and nothing in the guest reaches out, not even the host.
port=$(vm_port)
ss -Htln "sport = :$port" | awk '{print $4}' | grep -qx "127.0.0.1:$port" ||
  fail "the forward is not bound to 127.0.0.1:$port only: $(ss -Htln "sport = :$port")"

vm_exec <<'GUEST' || fail "could not start a listener in the guest"
(echo "hello from the guest" | nc -l -p 7575 > /share/out/nc.in) > /dev/null 2>&1 &
echo $! > /run/nc.pid
usleep 300000
GUEST
reply=""
for _ in $(seq 50); do
  reply=$(echo "hello from the host" | timeout 5 socat -t 2 - TCP:127.0.0.1:"$port" 2>/dev/null) && [ -n "$reply" ] && break
  sleep 0.2
done
[ "$reply" = "hello from the guest" ] || fail "no answer through the forward (got '$reply')"
vm_wait_guest 'grep -q "hello from the host" /share/out/nc.in' 10 || fail "the guest did not get the host's text"

# A listener on the host's loopback: restrict=on must keep the guest away from it.
socat TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork SYSTEM:'echo reached' &
listener=$!
trap 'kill $listener 2>/dev/null || true' EXIT
sleep 0.3
hostport=$(ss -Htlnp | awk -v pid="pid=$listener," '$0 ~ pid {split($4, a, ":"); print a[2]}' | head -n 1)
[ -n "$hostport" ] || fail "no host listener"
vm_exec <<GUEST && fail "the guest reached the host at 10.0.2.2:$hostport"
nc -w 3 10.0.2.2 $hostport < /dev/null | grep -q reached
GUEST
true
