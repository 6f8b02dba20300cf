# Helpers for the commands the host runs in the guest (busybox sh).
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

# usb_snapshot [DIR]: copies the attributes of every USB device and interface
# under DIR (default /share/out/usb), one directory per sysfs name, plus the
# driver and the usbfs node, for checks on the host side.
USB_ATTRIBUTES="descriptors speed busnum devnum devpath maxchild manufacturer product serial idVendor \
idProduct bcdDevice version bDeviceClass bDeviceSubClass bDeviceProtocol bMaxPacketSize0 bNumConfigurations \
bNumInterfaces bConfigurationValue bmAttributes bMaxPower removable authorized bInterfaceNumber \
bAlternateSetting bInterfaceClass bInterfaceSubClass bInterfaceProtocol bNumEndpoints modalias interface"
usb_snapshot() {
  out=${1:-/share/out/usb}
  rm -rf "$out"
  mkdir -p "$out"
  for path in /sys/bus/usb/devices/*; do
    name=$(basename "$path")
    mkdir "$out/$name"
    for attr in $USB_ATTRIBUTES; do
      [ -f "$path/$attr" ] && cat "$path/$attr" > "$out/$name/$attr"
    done
    [ -e "$path/driver" ] && basename "$(readlink "$path/driver")" > "$out/$name/driver"
    [ -e "$path/port" ] && basename "$(readlink "$path/port")" > "$out/$name/port"
    if [ -f "$path/devnum" ]; then
      printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$path/busnum")" "$(cat "$path/devnum")" > "$out/$name/node"
    fi
  done
  true
}
