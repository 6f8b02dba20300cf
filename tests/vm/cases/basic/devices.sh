# The guest's own sysfs and /dev show every emulated device where the lane
# expects it: the set-up itself is what the later cases rely on.
# name  vendor:product  speed  driver of interface 0  product string
expected='
usb1   1d6b:0002 480  hub           xHCI Host Controller
usb2   1d6b:0003 5000 hub           xHCI Host Controller
usb3   1d6b:0002 480  hub           Dummy host controller
1-1    0627:0001 480  usbhid        QEMU USB Keyboard
1-2    0627:0001 480  usbhid        QEMU USB Tablet
1-3    0409:55aa 12   hub           QEMU USB Hub
1-3.1  0403:6001 12   ftdi_sio      QEMU USB SERIAL
1-5    46f4:0002 12   snd-usb-audio QEMU USB Audio
2-6    46f4:0001 5000 usb-storage   QEMU USB HARDDRIVE
3-1    1d6b:0104 480  -             tav sourcesink
'
actual=$(vm_exec <<'GUEST'
cd /sys/bus/usb/devices
for d in $(ls | grep -v :); do
  driver=-
  [ -e "$d/$d:1.0/driver" ] && driver=$(basename "$(readlink "$d/$d:1.0/driver")")
  case $d in usb*) driver=$(basename "$(readlink "$d/${d#usb}-0:1.0/driver")") ;; esac
  echo "$d $(cat "$d/idVendor"):$(cat "$d/idProduct") $(cat "$d/speed") $driver $(cat "$d/product")"
done
GUEST
)
diff <(echo "$expected" | awk 'NF' | tr -s ' ' | sort) <(echo "$actual" | sort) ||
  fail "USB devices in the guest differ from the expected set (< expected, > guest)"

vm_exec <<'GUEST' || fail "device details"
set -e
d=/sys/bus/usb/devices
check() { [ "$(cat "$1")" = "$2" ] || { echo "$1 is '$(cat "$1")', expected '$2'"; exit 1; }; }
check $d/1-3/maxchild 8
check $d/usb1/maxchild 8
check $d/usb3/maxchild 1
check $d/1-1/maxchild 0
check $d/1-3.1/devpath 3.1
check $d/3-1/manufacturer tav_test
check $d/3-1/serial 0001
check $d/1-5/bNumInterfaces " 2"
# The SourceSink gadget's interface: vendor-specific with bulk IN 0x81 and OUT 0x02.
check $d/3-1:1.0/bInterfaceClass ff
check $d/3-1:1.0/ep_81/type Bulk
check $d/3-1:1.0/ep_02/type Bulk
check /sys/bus/usb/drivers_autoprobe 1
# A usbfs node for every device, and the block, tty and sound devices behind them.
for dev in $(ls $d | grep -v :); do
  node=$(printf '/dev/bus/usb/%03d/%03d' "$(cat $d/$dev/busnum)" "$(cat $d/$dev/devnum)")
  [ -c "$node" ] || { echo "no $node for $dev"; exit 1; }
done
[ -b /dev/sda ] || { echo "no /dev/sda"; exit 1; }
check /sys/block/sda/size 32768
[ -c /dev/ttyUSB0 ] || { echo "no /dev/ttyUSB0"; exit 1; }
grep -q 'QEMU USB Audio' /proc/asound/cards || { cat /proc/asound/cards; exit 1; }
GUEST

# The snapshot that host-side checks read holds the same values.
snap=$(vm_usb_snapshot)
[ "$(cat "$snap/1-3.1/product")" = "QEMU USB SERIAL" ] || fail "snapshot product of 1-3.1"
[ "$(cat "$snap/2-6/speed")" = 5000 ] || fail "snapshot speed of 2-6"
[ "$(cat "$snap/1-3/maxchild")" = 8 ] || fail "snapshot maxchild of 1-3"
[ "$(cat "$snap/1-1:1.0/driver")" = usbhid ] || fail "snapshot driver of 1-1:1.0"
[ "$(cat "$snap/1-1/node")" = "/dev/bus/usb/001/$(printf %03d "$(cat "$snap/1-1/devnum")")" ] || fail "snapshot node of 1-1"
# The device descriptor (18 bytes) then the configuration: bcdUSB 3.00 on the USB 3 disk.
[ "$(od -An -tx1 -j2 -N2 "$snap/2-6/descriptors" | tr -d ' ')" = 0003 ] || fail "snapshot descriptors of 2-6"
