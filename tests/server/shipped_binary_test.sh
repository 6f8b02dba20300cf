#!/bin/sh
# shipped_binary_test.sh READELF BINARY PROCESSOR ALLOWED...: the daemon names no
# shared object but the allowed ones, and a 32-bit ARM build is an EABI5
# hard-float executable.
set -e
readelf="$1"; binary="$2"; processor="$3"; shift 3
fail=0
needed=$("$readelf" -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for object in $needed; do
  allowed=0
  for name in "$@"; do [ "$object" = "$name" ] && allowed=1; done
  if [ $allowed = 0 ]; then
    echo "$binary needs $object, which must be linked statically"
    fail=1
  fi
done
if [ "$processor" = arm ]; then
  header=$("$readelf" -h "$binary")
  for want in "Class: *ELF32" "Machine: *ARM" "Version5 EABI" "hard-float ABI"; do
    if ! echo "$header" | grep -q "$want"; then
      echo "$binary: ELF header lacks \"$want\""
      fail=1
    fi
  done
fi
echo "shared objects: $needed"
exit $fail
