#!/usr/bin/env bash
# Installs what is missing, then builds readerd and runs its tests in each of
# the given builds (default: all five):
#   normal  plain build
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    ThreadSanitizer
#   armhf   cross-build for the board; unit tests run under qemu-arm-static
#           with a Cortex-A9 CPU (cmake/armhf.cmake)
#   fuzz    clang-14 with libFuzzer, AddressSanitizer and UBSan: each fuzz
#           target (tests/fuzz) fuzzes for READERD_FUZZ_SECONDS seconds
#           (default 20) and fails on any crash, leak or time-out
# Build trees go to build/<name>. No test is ever retried.
#   scripts/run-tests.sh [--no-install] [normal|asan|tsan|armhf|fuzz ...]
#     --no-install  skip scripts/install-deps.sh, for a machine that has what
#                   it needs (e.g. one that is not yours to apt-get on)
# READERD_JOBS, when set, is how many compile and test jobs run at once (all
# the machine's processors by default; the unit tests run three times as
# many, under the emulator twice, the system tests three times).
# The system tests (ctest label "system") need root; without it they are
# reported as skipped. Each build leaves a result file, <name>.result in
# build/results (or $READERD_RESULTS): its outcome, wall time and counts of
# passed, failed and skipped tests, taken from ctest's JUnit file; the
# summary at the end is made from those files (scripts/results.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

install=1
builds=()
for arg in "$@"; do
  case "$arg" in
    --no-install) install=0 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    normal|asan|tsan|armhf|fuzz) builds+=("$arg") ;;
    *) echo "run-tests.sh: unknown build or option: $arg (see --help)" >&2; exit 2 ;;
  esac
done
[ "${#builds[@]}" -gt 0 ] || builds=(normal asan tsan armhf fuzz)

results=${READERD_RESULTS:-$root/build/results}
rm -f "$results"/{install,normal,asan,tsan,armhf,fuzz}.result
start=$(date +%s)
if [ "$install" -eq 1 ]; then
  need_armhf=""
  for b in "${builds[@]}"; do [ "$b" = armhf ] && need_armhf=--armhf; done
  scripts/install-deps.sh $need_armhf
fi
install_seconds=$(( $(date +%s) - start ))
[ "$install" -eq 1 ] && scripts/results.py write "$results" install passed "$install_seconds"

jobs=${READERD_JOBS:-$(nproc)}
system_jobs=$(( jobs * 3 ))
[ "$system_jobs" -le 16 ] || system_jobs=16
# Most unit tests wait too (on sockets, timers, the access simulator, TLS
# handshakes): at one per core a 2-core machine sat two thirds idle during
# them (the normal build's unit tests on 2 cores: 69 s at -j2, 48 s at -j4,
# 40 s at -j6). Under the board's emulator they keep the processors busy:
# two per core there.
unit_jobs=$(( jobs * 3 ))
[ "$unit_jobs" -le 16 ] || unit_jobs=16
emulated_jobs=$(( jobs * 2 ))
[ "$emulated_jobs" -le 16 ] || emulated_jobs=16
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# The normal and armhf builds are the package's (scripts/package.sh): they
# take Debian's hardening flags.
. "$root/scripts/buildflags.sh"
buildflags native
native_flags=("${buildflags_cfg[@]}")
armhf_flags=()
for b in "${builds[@]}"; do
  if [ "$b" = armhf ]; then buildflags armhf; armhf_flags=("${buildflags_cfg[@]}"); fi
done

# configure BUILD: sets cfg to the build's CMake options and system to 1
# when its system tests run here.
configure() {
  system=1
  case "$1" in
    normal) cfg=("${native_flags[@]}") ;;
    # The sanitizer builds leave out the benchmarks, which only the normal
    # and armhf builds run (scripts/bench.sh).
    asan)   cfg=(-DREADERD_SANITIZE=address -DREADERD_BENCH=OFF) ;;
    tsan)   cfg=(-DREADERD_SANITIZE=thread -DREADERD_BENCH=OFF) ;;
    armhf)  cfg=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" "${armhf_flags[@]}")
            # The sandboxed system tests run the host's daemon build.
            system=0 ;;
    fuzz)   cfg=(-DREADERD_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
            system=0 ;;
  esac
}

status=0
for b in "${builds[@]}"; do
  dir="build/$b"
  junit="$root/$dir/ctest-results.xml"
  system_junit="$root/$dir/ctest-system-results.xml"
  ctest_args=(--test-dir "$dir" --output-on-failure --no-tests=error)
  configure "$b"
  echo "==== build $b"
  t0=$(date +%s)
  mkdir -p "$dir"
  rm -f "$junit" "$system_junit"
  outcome=passed
  # The system tests run apart from the others, more at a time than there
  # are cores: each spends most of its time waiting on the daemon's timers
  # and its peers, and with one per core a 2-core machine would sit idle.
  if ! { cmake -S . -B "$dir" -G Ninja "${cfg[@]}" >/dev/null &&
         cmake --build "$dir" -j "$jobs"; }; then
    outcome=FAILED
  else
    # Each fuzz target keeps a processor of its own for its fixed time.
    this_jobs=$unit_jobs
    [ "$b" != armhf ] || this_jobs=$emulated_jobs
    [ "$b" != fuzz ] || this_jobs=$jobs
    ctest "${ctest_args[@]}" -j "$this_jobs" -LE system --output-junit "$junit" || outcome=FAILED
    if [ "$system" -eq 1 ]; then
      ctest "${ctest_args[@]}" -j "$system_jobs" -L system --output-junit "$system_junit" ||
        outcome=FAILED
    fi
  fi
  [ "$outcome" = passed ] || status=1
  scripts/results.py write "$results" "$b" "$outcome" "$(( $(date +%s) - t0 ))" "$junit" \
    "$system_junit"
done

echo "==== summary (wall time; build and tests)"
scripts/results.py summary "$results" --total "$(( $(date +%s) - start ))"
exit $status
