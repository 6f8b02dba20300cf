# IgnoredDevices and AllowedDevices decide which of the real devices the
# daemon takes. Keyboard (1-1) and tablet (1-2) share 0627:0001 and differ in
# their serial; audio (1-5) and the disk (2-6) share vendor 46f4.
snap=$(vm_usb_snapshot)
keyboard_serial=$(cat "$snap/1-1/serial")
# settings (";" between lines) | devices taken
table="
IgnoredDevices=|1-1 1-2 1-3 1-3.1 1-5 2-6 3-1
IgnoredDevices=627/1|1-3 1-3.1 1-5 2-6 3-1
IgnoredDevices=627/1/$keyboard_serial|1-2 1-3 1-3.1 1-5 2-6 3-1
IgnoredDevices=46f4/0,403|1-1 1-2 1-3 3-1
AllowedDevices=46f4|1-5 2-6
AllowedDevices=46f4/1|2-6
AllowedDevices=403/*,1d6b|1-3.1 3-1
AllowedDevices=46f4;IgnoredDevices=46f4/2|2-6
"
while IFS='|' read -r settings names; do
  [ -n "$settings" ] || continue
  vm_daemon_start "$(echo "$settings" | tr ';' '\n')"
  expected=$(for name in $names; do vm_found_line "$snap" "$name"; done | sort)
  diff <(echo "$expected") <(vm_found_lines) || fail "with $settings: found devices differ (< expected, > daemon)"
  vm_daemon_stop
done <<< "$table"
