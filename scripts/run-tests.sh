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
# The system tests (ctest label "system") need root; without it they are
# reported as skipped. At the end a summary gives, per build, its wall time
# and its counts of passed, failed and skipped tests.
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

declare -A outcome closing counts seconds
start=$(date +%s)
if [ "$install" -eq 1 ]; then
  need_armhf=""
  for b in "${builds[@]}"; do [ "$b" = armhf ] && need_armhf=--armhf; done
  scripts/install-deps.sh $need_armhf
fi
install_seconds=$(( $(date +%s) - start ))

jobs=$(nproc)
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# "N passed, N failed, N skipped" from ctest's output: its closing line
# gives the total and the failed; the skipped are listed as "(Skipped)".
count_tests() {
  local log=$1 total failed skipped
  total=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\)$/\1/p' "$log")
  failed=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of [0-9]*$/\1/p' "$log")
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  [ -n "$total" ] && [ -n "$failed" ] || return 0
  echo "$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
}

status=0
for b in "${builds[@]}"; do
  dir="build/$b"
  ctest_args=(--test-dir "$dir" --output-on-failure -j "$jobs" --no-tests=error)
  case "$b" in
    normal) cfg=() ;;
    asan)   cfg=(-DREADERD_SANITIZE=address) ;;
    tsan)   cfg=(-DREADERD_SANITIZE=thread) ;;
    armhf)  cfg=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake")
            # The sandboxed system tests run the host's daemon build.
            ctest_args+=(-LE system) ;;
    fuzz)   cfg=(-DREADERD_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14) ;;
  esac
  echo "==== build $b"
  t0=$(date +%s)
  mkdir -p "$dir"
  rm -f "$dir/ctest.log"
  if cmake -S . -B "$dir" -G Ninja "${cfg[@]}" >/dev/null &&
     cmake --build "$dir" -j "$jobs" &&
     ctest "${ctest_args[@]}" 2>&1 | tee "$dir/ctest.log"; then
    outcome[$b]=passed
  else
    outcome[$b]=FAILED
    status=1
  fi
  seconds[$b]=$(( $(date +%s) - t0 ))
  closing[$b]=$(grep -E '^[0-9]+% tests passed, ' "$dir/ctest.log" 2>/dev/null || true)
  counts[$b]=$( [ -f "$dir/ctest.log" ] && count_tests "$dir/ctest.log" || true)
done

echo "==== summary (wall time; build and tests)"
[ "$install" -eq 1 ] && echo "install: ${install_seconds} s"
sum_passed=0 sum_failed=0 sum_skipped=0
for b in "${builds[@]}"; do
  echo "$b: ${outcome[$b]} in ${seconds[$b]} s"
  [ -n "${closing[$b]}" ] && echo "$b: ${closing[$b]}"
  if [ -n "${counts[$b]}" ]; then
    echo "$b: ${counts[$b]}"
    read -r p _ f _ s _ <<<"${counts[$b]}"
    sum_passed=$((sum_passed + p)) sum_failed=$((sum_failed + f)) sum_skipped=$((sum_skipped + s))
  fi
done
all=passed
[ "$status" -eq 0 ] || all=FAILED
echo "all: $all in $(( $(date +%s) - start )) s"
echo "all: $sum_passed passed, $sum_failed failed, $sum_skipped skipped"
exit $status
