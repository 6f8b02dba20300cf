# Sourced by the run-*-bench.sh scripts. guest_bench_boot PROGRAM BUILD_DIR
# boots the QEMU lane's guest with the daemon built in BUILD_DIR (configured
# with -DTAVLINK_BENCH=ON), copies the benchmark PROGRAM from there to the
# guest's /share and powers the guest off when the script ends. It sets vm
# (the lane's vm.sh), run (the guest's run directory) and case_file (where the
# script writes the case it runs with "$vm" case "$run" "$case_file").
guest_bench_boot() {
  [ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
  program=$1
  build=$(cd "$2" && pwd)
  [ -x "$build/$program" ] || { echo "no $build/$program: configure with -DTAVLINK_BENCH=ON" >&2; exit 2; }
  "$here/../tests/vm/prepare.sh" > /dev/null
  # GUEST_BENCH_RUN lets two guests boot from one build at once.
  run=${GUEST_BENCH_RUN:-$build/$program-run}
  vm="$here/../tests/vm/vm.sh"
  "$vm" boot "$run" "$build"
  trap '"$vm" halt "$run"' EXIT
  # The guest's copy of the daemon brought the libraries the program needs.
  cp "$build/$program" "$run/share/$program"
  case_file="$run/$program-case.sh"
}
