#!/bin/sh
# Installs, checks that no file includes from a layer above its own, builds and
# runs every test: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build and a ThreadSanitizer build, the fuzzers, the
# QEMU lane, and the 32-bit ARM cross build with its unit tests under emulation.
# Ends with one line per lane (passed or failed, minutes) and exits non-zero
# when any lane failed.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
# The unit tests mostly wait (on time-outs, peers, the daemon child), so several
# run per core: four in the normal lane, two in the ASan and emulated ARM lanes,
# one in the TSan lane, whose daemons would otherwise be starved past the
# keep-alive time-outs the tests set.
cores=$(nproc)
status=0
summary=""
# lane_begin NAME; lane_end RESULT: times a lane and records its line of the summary.
lane_begin() {
  lane="$1"
  lane_start=$(date +%s)
  echo "=== lane: $lane"
}
lane_end() {
  word=passed
  [ "$1" -eq 0 ] || { word=failed; status=1; }
  summary="$summary$(awk -v lane="$lane" -v word="$word" -v s="$(($(date +%s) - lane_start))" \
    'BEGIN { printf "%-7s %-6s %5.1f min", lane, word, s / 60 }')
"
}
lane_begin layers
result=0
scripts/check-layers.sh || result=1
lane_end $result
# The lanes build as "CI" (no debug information outside the sanitized code) from
# combined units; the installed daemon keeps the default build type.
ci_flags="-DCMAKE_BUILD_TYPE=CI -DTAVLINK_UNITY_TESTS=ON -DTAVLINK_UNITY_CORE=ON"
# Only the end of a run's output may be kept, so what failed is repeated just
# before the summary: each failed test's name and the first lines of its output.
failures=""
# note_failures NAME LOG: keeps the excerpt of a failed lane's test log.
note_failures() {
  excerpt=$(awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:|^ *Start +[0-9]+:|^The following tests|^Errors while| tests passed, / { n = 0 }
    { gsub(/\.\.\.\.+/, " ... ") }
    /\*\*\*(Failed|Exception|Timeout)/ { print; n = 8; next }
    /^\t *[0-9]+ - / { print; next }
    n > 0 && !/^(\[(==========|----------| RUN      |  PASSED  |       OK )\]|Running main|Note: |$)/ { print "    " $0; n-- }
  ' "$2" | head -n 40)
  failures="$failures=== failed in $1
$excerpt
"
}
# logged LOG COMMAND...: runs COMMAND with its output shown and kept in LOG;
# fails when COMMAND fails.
logged() {
  log="$1"; shift
  rm -f "$log.failed"
  { "$@" 2>&1 || : > "$log.failed"; } | tee "$log"
  [ ! -e "$log.failed" ] || { rm -f "$log.failed"; return 1; }
}
# run_lane NAME TESTS_PER_CORE [cmake args]
run_lane() {
  name="$1"; jobs=$(($2 * cores)); shift 2
  lane_begin "$name"
  result=0
  if scripts/build.sh "build-$name" $ci_flags "$@"; then
    logged "build-$name/ctest-output.log" ctest --test-dir "build-$name" --output-on-failure -j "$jobs" -LE vm ||
      { result=1; note_failures "$name" "build-$name/ctest-output.log"; }
  else
    result=1
  fi
  lane_end $result
}
run_lane normal 4
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_lane asan 2 -DTAVLINK_SANITIZE=address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_lane tsan 1 -DTAVLINK_SANITIZE=thread
if [ -x tests/fuzz/run-fuzzers.sh ]; then
  lane_begin fuzz
  result=0
  tests/fuzz/run-fuzzers.sh -DCMAKE_BUILD_TYPE=CI -DTAVLINK_UNITY_CORE=ON || result=1
  lane_end $result
fi
if [ -x tests/vm/run-lane.sh ] && [ "${TAVLINK_SKIP_VM:-0}" != 1 ]; then
  lane_begin vm
  result=0
  logged build-normal/vm-output.log tests/vm/run-lane.sh build-normal ||
    { result=1; note_failures vm build-normal/vm-output.log; }
  lane_end $result
fi
# The shipped build: 32-bit ARM hard-float, its unit tests under qemu-arm.
run_lane armhf 2 -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
printf '%s' "$failures"
echo "=== summary"
printf '%s' "$summary"
exit $status
