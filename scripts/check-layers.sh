#!/bin/sh
# Fails, naming file and include, when a file includes from a layer above its
# own. Layers, lowest first: runtime usb net farlink server; resources/ holds
# built-in texts that any layer may include and that include no layer. Inside
# net/ the rooms keep the same rule among themselves, lowest first: memory
# transport wire admission connection services discovery. The tests of a
# layer or room (tests/<layer>/, tests/net/<room>/) keep to the same rule; the
# shared test support may include every layer.
cd "$(dirname "$0")/.."
rank() {
  case "$1" in
    runtime) echo 1 ;; usb) echo 2 ;; net) echo 3 ;; farlink) echo 4 ;; server) echo 5 ;;
    resources) echo 0 ;; *) echo "" ;;
  esac
}
# room_rank ROOM: the rank of a room of net/, empty for anything else.
room_rank() {
  case "$1" in
    memory) echo 1 ;; transport) echo 2 ;; wire) echo 3 ;; admission) echo 4 ;;
    connection) echo 5 ;; services) echo 6 ;; discovery) echo 7 ;; *) echo "" ;;
  esac
}
# The room of a path below net/ (or tests/net/), empty when it is in none.
room_of() {
  rest=${1#tests/}
  rest=${rest#net/}
  [ "$rest" = "$1" ] && return
  case "$rest" in */*) echo "${rest%%/*}" ;; esac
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
      elif [ "$layer" = net ] && [ "${dir#tests/}" = net ]; then
        mine=$(room_of "$file")
        their_room=$(room_of "$target")
        if [ -z "$(room_rank "$mine")" ]; then
          echo "$file: lies in no room of net/ ($(echo memory transport wire admission connection services discovery))"
        elif [ -z "$(room_rank "$their_room")" ]; then
          echo "$file:${line%%:*}: includes \"$target\", which lies in no room of net/"
        elif [ "$(room_rank "$their_room")" -gt "$(room_rank "$mine")" ]; then
          echo "$file:${line%%:*}: includes \"$target\" from net/$their_room/, a room above net/$mine/"
        fi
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
