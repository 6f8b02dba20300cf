#!/bin/sh
# The layer check against a small tree of its own: it passes a tree that keeps
# to the order, and names the file and include of each planted one that runs
# back up, between layers and between the rooms of net/.
set -e
here=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/runtime" "$tree/net/memory" "$tree/net/transport" "$tree/net/wire" \
  "$tree/net/connection" "$tree/tests/net/memory"
cp "$here/scripts/check-layers.sh" "$tree/scripts/"
echo '#include "runtime/limits.h"' > "$tree/net/memory/budget.cpp"
echo '#include "net/memory/budget.h"' > "$tree/net/transport/link.cpp"
echo '#include "net/transport/link.h"' > "$tree/net/wire/frame.cpp"
echo '#include "net/wire/frame.h"' > "$tree/net/connection/list.cpp"
echo '#include "net/memory/budget.h"' > "$tree/tests/net/memory/budget_test.cpp"
"$tree/scripts/check-layers.sh" || { echo "a tree in order was refused"; exit 1; }

echo '#include "net/connection/list.h"' >> "$tree/net/memory/budget.cpp"
echo '#include "net/wire/frame.h"' >> "$tree/net/transport/link.cpp"
echo '#include "net/connection/list.h"' >> "$tree/tests/net/memory/budget_test.cpp"
echo '#include "net/wire/frame.h"' > "$tree/runtime/clock.cpp"
echo '#include "net/memory/budget.h"' > "$tree/net/loose.cpp"
if "$tree/scripts/check-layers.sh" > "$tree/out"; then
  echo "planted includes passed"
  exit 1
fi
for want in \
  'net/memory/budget.cpp:2: includes "net/connection/list.h" from net/connection/, a room above net/memory/' \
  'net/transport/link.cpp:2: includes "net/wire/frame.h" from net/wire/, a room above net/transport/' \
  'tests/net/memory/budget_test.cpp:2: includes "net/connection/list.h" from net/connection/, a room above net/memory/' \
  'runtime/clock.cpp:1: includes "net/wire/frame.h" from net/, a layer above runtime/' \
  'net/loose.cpp: lies in no room of net/'; do
  grep -qF "$want" "$tree/out" || { echo "missing: $want"; cat "$tree/out"; exit 1; }
done
[ "$(wc -l < "$tree/out")" -eq 5 ] || { echo "more than the planted ones:"; cat "$tree/out"; exit 1; }
echo "layer check: passed"
