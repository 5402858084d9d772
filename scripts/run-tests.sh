#!/usr/bin/env bash
# Installs what is missing, then builds readerd and runs its tests in each of
# the given builds (default: all four):
#   normal  plain build
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    ThreadSanitizer
#   armhf   cross-build for the board; unit tests run under qemu-arm-static
# Build trees go to build/<name>. No test is ever retried.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

builds=("$@")
[ "${#builds[@]}" -gt 0 ] || builds=(normal asan tsan armhf)

need_armhf=""
for b in "${builds[@]}"; do [ "$b" = armhf ] && need_armhf=--armhf; done
scripts/install-deps.sh $need_armhf

jobs=$(nproc)
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

declare -A outcome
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
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
  echo "==== build $b"
  if cmake -S . -B "$dir" -G Ninja "${cfg[@]}" >/dev/null &&
     cmake --build "$dir" -j "$jobs" &&
     ctest "${ctest_args[@]}"; then
    outcome[$b]=passed
  else
    outcome[$b]=FAILED
    status=1
  fi
done

echo "==== summary"
for b in "${builds[@]}"; do echo "$b: ${outcome[$b]}"; done
exit $status
