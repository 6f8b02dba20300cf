#!/bin/sh
# Builds the libFuzzer targets with clang in their own build directory and
# runs each for a bounded time (FUZZ_SECONDS, default 45) from its seed corpus,
# FUZZ_JOBS targets at a time (default: one per core).
set -e
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/../.."
seconds="${FUZZ_SECONDS:-45}"

# run_target TARGET: one target's run; its output is printed whole when it ends.
run_target() {
  target="$1"
  name=$(basename "$target" _fuzz)
  work=$(mktemp -d)
  log="build-fuzz/$name.log"
  [ -d "tests/fuzz/corpus/$name" ] && cp tests/fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  result=0
  echo "=== fuzz: $name (${seconds}s)" > "$log"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$name-" "$work" >> "$log" 2>&1 || result=1
  [ $result -eq 0 ] || echo "fuzz target $name found a failure (artifacts in build-fuzz/)" >> "$log"
  rm -rf "$work"
  # One target's output at a time.
  flock build-fuzz/.output-lock cat "$log"
  return $result
}

if [ "${1:-}" = "--one" ]; then
  run_target "$2"
  exit
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVLINK_FUZZ=ON -DTAVLINK_TESTS=OFF "$@" >/dev/null
cmake --build build-fuzz
status=0
for target in build-fuzz/*_fuzz; do
  [ -x "$target" ] && echo "$target"
done | xargs -P "${FUZZ_JOBS:-$(nproc)}" -n 1 "$self" --one || status=1
exit $status
