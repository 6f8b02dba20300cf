# Helpers for the commands the host runs in the guest (busybox sh), and the
# command loop both guests serve.
# Source with: . /usr/lib/tavlink-vm/guest.sh
TAVLINKD=/opt/tavlink/tavlinkd
DAEMON_DIR=/var/lib/tavlink
DAEMON_LOG=/share/out/tavlinkd.log
DAEMON_OUT=/share/out/tavlinkd.out
DAEMON_PID=/run/tavlinkd.pid
DAEMON_STATUS=/run/tavlinkd.status

# wait_for_text FILE TEXT SECONDS: polls until FILE holds TEXT.
wait_for_text() {
  i=0
  while [ "$i" -lt $(($3 * 10)) ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    i=$((i + 1))
    usleep 100000
  done
  echo "timed out after $3 s waiting for '$2' in $1"
  return 1
}

# daemon_start: writes config.ini from stdin, starts the daemon in the
# background and waits until it says it is running. Its exit status lands in
# $DAEMON_STATUS once it ends.
daemon_start() {
  # A daemon left by a failed case goes first.
  if [ -s "$DAEMON_PID" ] && kill -0 "$(cat "$DAEMON_PID")" 2>/dev/null; then
    daemon_stop KILL > /dev/null
  fi
  mkdir -p "$DAEMON_DIR"
  cat > "$DAEMON_DIR/config.ini"
  rm -f "$DAEMON_STATUS" "$DAEMON_PID"
  : > "$DAEMON_LOG"
  : > "$DAEMON_OUT"
  (
    cd "$DAEMON_DIR"
    "$TAVLINKD" -c "$DAEMON_DIR/config.ini" -r "$DAEMON_LOG" > "$DAEMON_OUT" 2>&1 < /dev/null &
    echo $! > "$DAEMON_PID"
    wait $!
    echo $? > "$DAEMON_STATUS.tmp"
    mv "$DAEMON_STATUS.tmp" "$DAEMON_STATUS"
  ) > /dev/null 2>&1 &
  wait_for_text "$DAEMON_OUT" "is running" 60 || { cat "$DAEMON_OUT"; return 1; }
}

# daemon_stop [SIGNAL]: signals the daemon (TERM by default), waits for it to
# end and prints its exit status.
daemon_stop() {
  [ -s "$DAEMON_PID" ] || { echo "no daemon started"; return 1; }
  kill "-${1:-TERM}" "$(cat "$DAEMON_PID")" 2>/dev/null || true
  i=0
  while [ ! -e "$DAEMON_STATUS" ] && [ "$i" -lt 600 ]; do
    i=$((i + 1))
    usleep 100000
  done
  [ -e "$DAEMON_STATUS" ] || { echo "daemon did not stop within 60 s"; kill -KILL "$(cat "$DAEMON_PID")"; return 1; }
  rm -f "$DAEMON_PID"
  cat "$DAEMON_STATUS"
}

# usb_snapshot: copies the attributes of every USB device and interface, one
# directory per sysfs name, plus the driver, the port link and the usbfs node,
# into /share/out/usb.tar for checks on the host side (vm_usb_snapshot).
USB_ATTRIBUTES="descriptors speed busnum devnum devpath maxchild manufacturer product serial idVendor \
idProduct bcdDevice version bDeviceClass bDeviceSubClass bDeviceProtocol bMaxPacketSize0 bNumConfigurations \
bNumInterfaces bConfigurationValue bmAttributes bMaxPower removable authorized bInterfaceNumber \
bAlternateSetting bInterfaceClass bInterfaceSubClass bInterfaceProtocol bNumEndpoints modalias interface"
usb_snapshot() {
  out=/tmp/usb
  rm -rf "$out"
  mkdir -p "$out"
  # One cp per entry, built-ins elsewhere and one file on the share at the end:
  # processes and 9p file creation are slow under emulation.
  for path in /sys/bus/usb/devices/*; do
    name=${path##*/}
    mkdir "$out/$name"
    files=""
    for attr in $USB_ATTRIBUTES; do
      [ -f "$path/$attr" ] && files="$files $path/$attr"
    done
    cp $files "$out/$name/"
    for link in driver port; do
      [ -e "$path/$link" ] || continue
      target=$(readlink "$path/$link")
      echo "${target##*/}" > "$out/$name/$link"
    done
    if [ -f "$path/devnum" ]; then
      read -r bus < "$path/busnum"
      read -r dev < "$path/devnum"
      printf '/dev/bus/usb/%03d/%03d\n' "$bus" "$dev" > "$out/$name/node"
    fi
  done
  tar -C /tmp -cf /share/out/usb.tar.tmp usb
  mv /share/out/usb.tar.tmp /share/out/usb.tar
}

# interface_driver NAME: the driver bound to that sysfs device or interface
# (1-1:1.0), "-" when none.
interface_driver() {
  if [ -e "/sys/bus/usb/devices/$1/driver" ]; then
    basename "$(readlink "/sys/bus/usb/devices/$1/driver")"
  else
    echo -
  fi
}

# usb_drivers_back: offers every USB interface that has no driver to the
# kernel's drivers again (closing a usbfs node that claimed interfaces leaves
# them unbound, and probing the device alone does not bind them).
usb_drivers_back() {
  for path in /sys/bus/usb/devices/*:*; do
    [ -e "$path/driver" ] || echo "${path##*/}" > /sys/bus/usb/drivers_probe 2> /dev/null || true
  done
}

# wait_for_block NAME SECONDS: polls until /dev/NAME is a block device with media.
wait_for_block() {
  i=0
  while [ "$i" -lt $(($2 * 10)) ]; do
    [ -b "/dev/$1" ] && [ "$(cat "/sys/block/$1/size" 2>/dev/null || echo 0)" != 0 ] && return 0
    i=$((i + 1))
    usleep 100000
  done
  echo "no /dev/$1 after $2 s"
  return 1
}

# serve_host_commands: the guest's side of the exchange with the host, until
# the host asks for a power-off. The host writes cmd/NNNN.sh (renamed into place
# whole); each runs once, in order, its output to NNNN.out and its status to
# NNNN.rc. Its first line is "# timeout SECONDS": the host gives up after it,
# and a hung command must not hold up every later one.
serve_host_commands() {
  n=1
  while [ ! -e /share/cmd/poweroff ]; do
    id=$(printf '%04d' "$n")
    if [ -e "/share/cmd/$id.sh" ]; then
      echo "TAVLINK-VM: RUN $id" > /dev/console
      read -r _ _ limit < "/share/cmd/$id.sh"
      timeout -s KILL "${limit:-600}" sh "/share/cmd/$id.sh" > "/share/cmd/$id.out" 2>&1 < /dev/null
      status=$?
      echo "TAVLINK-VM: DONE $id status=$status" > /dev/console
      echo "$status" > "/share/cmd/$id.rc.tmp"
      mv "/share/cmd/$id.rc.tmp" "/share/cmd/$id.rc"
      n=$((n + 1))
    else
      usleep 100000
    fi
  done
}
