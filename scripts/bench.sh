#!/usr/bin/env bash
# readerd's benchmarks: builds them and prints their table (bench/bench.py).
#   scripts/bench.sh [--quick] [--armhf] [--no-install]
#     --quick       a short run, few repetitions, which CI runs so that the
#                   benchmarks keep working (about a minute beside the build)
#     --armhf       also the board's cross-build: the access check and the
#                   loop under qemu-arm-static -cpu cortex-a9 (emulator
#                   figures, not the board's) and the stripped daemon's size
#                   with its shared libraries
#     --no-install  install nothing; fail if something is missing
# Each figure is a ratio (or an excess in ms) of two things measured side by
# side in this run, over several repetitions: min / median / max. Goals are
# shown, never enforced; a benchmark that cannot run fails the run.
# Builds go to build/bench and build/bench-armhf (bench/CMakeLists.txt, a
# project that builds the tree's daemon, simulators and the two harnesses).
# Needs root: the daemon's own figures come from the device sandbox (mount
# and network namespaces). As root it installs what is missing first: the
# packages of scripts/install-deps.sh and curl, which the access check is
# measured against.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

quick=() armhf=0 install=1
for arg in "$@"; do
  case "$arg" in
    --quick) quick=(--quick) ;;
    --armhf) armhf=1 ;;
    --no-install) install=0 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option: $arg (see --help)" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "bench.sh: needs root (the device sandbox); nothing was measured" >&2
  exit 1
fi

if [ "$install" -eq 1 ]; then
  if [ "$armhf" -eq 1 ]; then scripts/install-deps.sh --armhf; else scripts/install-deps.sh; fi
  if ! command -v curl >/dev/null; then
    echo "installing: curl"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 curl
  fi
fi
for tool in curl python3 openssl cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench.sh: $tool is missing (scripts/bench.sh without --no-install installs it)" >&2
    exit 1
  fi
done

jobs=$(nproc)
build() {  # build DIR [cmake options]
  local dir=$1
  shift
  echo "==== building $dir"
  cmake -S bench -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target bench
}
build build/bench
args=(--build build/bench "${quick[@]}")
if [ "$armhf" -eq 1 ]; then
  build build/bench-armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake"
  args+=(--armhf-build build/bench-armhf)
fi

echo "==== benchmarks"
exec python3 bench/bench.py "${args[@]}"
