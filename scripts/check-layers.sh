#!/bin/sh
# Fails, naming file and include, when a file includes from a layer above its
# own. Layers, lowest first: runtime usb net farlink server; resources/ holds
# built-in texts that any layer may include and that include no layer. The
# tests of a layer (tests/<layer>/) keep to the same rule; the shared test
# support may include every layer.
cd "$(dirname "$0")/.."
rank() {
  case "$1" in
    runtime) echo 1 ;; usb) echo 2 ;; net) echo 3 ;; farlink) echo 4 ;; server) echo 5 ;;
    resources) echo 0 ;; *) echo "" ;;
  esac
}
status=0
out=$(mktemp)
for dir in runtime usb net farlink server resources \
    tests/runtime tests/usb tests/net tests/farlink tests/server; do
  [ -d "$dir" ] || continue
  own=$(rank "${dir#tests/}")
  for file in $(find "$dir" -name '*.h' -o -name '*.cpp' | sort); do
    grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | while IFS= read -r line; do
      target=$(printf '%s\n' "$line" | sed 's/^[^"]*"\([^"]*\)".*/\1/')
      layer=${target%%/*}
      [ "$layer" = "$target" ] && continue
      theirs=$(rank "$layer")
      [ -z "$theirs" ] && continue
      if [ "$own" = 0 ] && [ "$layer" != resources ]; then
        echo "$file:${line%%:*}: includes \"$target\": built-in texts include no layer"
      elif [ "$theirs" -gt "$own" ]; then
        echo "$file:${line%%:*}: includes \"$target\" from $layer/, a layer above ${dir#tests/}/"
      fi
    done
  done
done > "$out"
if [ -s "$out" ]; then
  cat "$out"
  status=1
fi
rm -f "$out"
exit $status
