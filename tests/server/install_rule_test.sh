#!/bin/sh
# install_rule_test.sh CMAKE BUILD_DIR: cmake --install into a DESTDIR puts the
# daemon under sbin/, the service unit beside the service manager's others and
# the example configuration among the documentation (never as the live
# /etc/tavlinkd/config.ini), nothing else, and the unit starts the installed
# daemon in the foreground with /etc/tavlinkd/config.ini, dual-stack and with
# its device nodes in its state directory, under the protections its hooks
# are known to live with, restarts it on
# failure but not on a configuration or option error, creates files for root
# alone, and passes systemd-analyze verify where that tool is present.
set -eu
cmake="$1"; build="$2"
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail=0
check() { echo "FAIL: $*"; fail=1; }
for prefix in /usr /opt/tavlink; do
  rm -rf "$dest/root" && mkdir "$dest/root"
  DESTDIR="$dest/root" "$cmake" --install "$build" --prefix "$prefix" > "$dest/log" 2>&1 || { cat "$dest/log"; exit 1; }
  files=$(cd "$dest/root" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
  wanted="./${prefix#/}/lib/systemd/system/tavlinkd.service ./${prefix#/}/sbin/tavlinkd ./${prefix#/}/share/doc/tavlinkd/config.ini.example "
  [ "$files" = "$wanted" ] || check "prefix $prefix installed '$files', wanted '$wanted'"
  example="$dest/root$prefix/share/doc/tavlinkd/config.ini.example"
  cmp -s "$example" "$(dirname "$0")/../../packaging/config.ini.example" || check "$example is not packaging/config.ini.example"
  daemon="$dest/root$prefix/sbin/tavlinkd"
  [ -x "$daemon" ] && cmp -s "$daemon" "$build/tavlinkd" || check "$daemon is not the built daemon, or not executable"
  unit="$dest/root$prefix/lib/systemd/system/tavlinkd.service"
  [ -f "$unit" ] || continue
  for line in "ExecStart=$prefix/sbin/tavlinkd -c /etc/tavlinkd/config.ini -i -d /var/lib/tavlinkd" \
              "Restart=on-failure" "Type=simple" "ConfigurationDirectory=tavlinkd" "WantedBy=multi-user.target" \
              "UMask=0077" "StateDirectory=tavlinkd" "StateDirectoryMode=0700" "DevicePolicy=closed" \
              "DeviceAllow=char-usb_device rwm"; do
    grep -qxF "$line" "$unit" || check "$unit lacks the line '$line'"
  done
  # The daemon's statuses for an unusable config.ini and for a bad option.
  prevented=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
  for status in 1 6; do
    echo " $prevented " | grep -q " $status " || check "$unit restarts after exit status $status ('$prevented')"
  done
  # System call groups are written @name; a placeholder is @NAME@.
  ! grep -qE "@[A-Z_]+@" "$unit" || check "$unit holds an unreplaced placeholder"
  # verify wants the executable where ExecStart names it: point it into DESTDIR.
  if command -v systemd-analyze > /dev/null; then
    sed "s|^ExecStart=$prefix/|ExecStart=$dest/root$prefix/|" "$unit" > "$dest/tavlinkd.service"
    if ! systemd-analyze verify "$dest/tavlinkd.service" > "$dest/verify" 2>&1 || [ -s "$dest/verify" ]; then
      check "systemd-analyze verify: $(cat "$dest/verify")"
    fi
  fi
done
exit $fail
