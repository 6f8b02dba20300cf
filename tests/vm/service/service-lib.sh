
# Helpers of the service lane's guest (systemd as PID 1), after those of
# guest-lib.sh; the commands run under dash, which has no usleep.
# No command substitution: a fork per poll is slow under emulation.
usleep() {
  _us=$(($1 % 1000000 + 1000000))
  sleep "$(($1 / 1000000)).${_us#1}"
}

UNIT=tavlinkd
UNIT_CONFIG=/etc/tavlinkd/config.ini
UNIT_EXAMPLE=/usr/local/share/doc/tavlinkd/config.ini.example

# unit_show PROPERTY: one property of the unit, its value only.
unit_show() { systemctl show -p "$1" --value "$UNIT"; }

# unit_state: what a failure report needs to tell where the unit stands.
unit_state() {
  systemctl show -p ActiveState -p SubState -p Result -p NRestarts -p ExecMainStatus -p ExecMainCode -p MainPID "$UNIT" |
    tr '\n' ' '
  echo
}

# unit_log: what the daemon logged since the unit last started it (its
# syslog lines and its standard output and error).
unit_log() { journalctl -q --no-pager -o cat _SYSTEMD_INVOCATION_ID="$(unit_show InvocationID)"; }

# unit_wait_running [SECONDS]: waits until the unit is active and the daemon
# it started says it is running.
unit_wait_running() {
  i=0
  while [ "$i" -lt $((${1:-90} * 5)) ]; do
    if [ "$(unit_show ActiveState)" = active ] && unit_log | grep -qF "is running"; then
      return 0
    fi
    i=$((i + 1))
    usleep 200000
  done
  echo "the unit is not running after ${1:-90} s: $(unit_state)"
  return 1
}

# unit_wait_state ACTIVE_STATE SECONDS: waits until the unit is in that state.
unit_wait_state() {
  i=0
  while [ "$(unit_show ActiveState)" != "$1" ]; do
    i=$((i + 1))
    [ "$i" -lt $(($2 * 5)) ] || { echo "the unit is not $1 after $2 s: $(unit_state)"; return 1; }
    usleep 200000
  done
}

# unit_configure: config.ini from stdin (mode 0600, as the README installs
# it), written while the unit is stopped (the daemon writes its settings back
# as it stops), then the unit started with it and running.
unit_configure() {
  systemctl stop "$UNIT"
  install -d -m 0700 /etc/tavlinkd
  cat > "$UNIT_CONFIG.new"
  chmod 0600 "$UNIT_CONFIG.new"
  mv "$UNIT_CONFIG.new" "$UNIT_CONFIG"
  systemctl reset-failed "$UNIT" 2> /dev/null || true
  systemctl start "$UNIT"
  unit_wait_running 90
}

# unit_reset: the state every case starts from: the example configuration,
# the unit enabled and running, every interface with a driver again.
unit_reset() {
  usb_drivers_back
  unit_configure < "$UNIT_EXAMPLE"
}

# now_ms: the monotonic clock in milliseconds.
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }
