#!/bin/sh
# Builds the libFuzzer targets with clang in their own build directory and
# runs each for a bounded time (FUZZ_SECONDS, default 60) from its seed corpus.
set -e
cd "$(dirname "$0")/../.."
seconds="${FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVLINK_FUZZ=ON -DTAVLINK_TESTS=OFF >/dev/null
cmake --build build-fuzz
status=0
for target in build-fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target" _fuzz)
  work=$(mktemp -d)
  [ -d "tests/fuzz/corpus/$name" ] && cp tests/fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  echo "=== fuzz: $name (${seconds}s)"
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/$name-" "$work"; then
    echo "fuzz target $name found a failure (artifacts in build-fuzz/)"
    status=1
  fi
  rm -rf "$work"
done
exit $status
