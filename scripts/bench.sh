#!/usr/bin/env bash
# readerd's benchmarks: builds what they need and prints their table
# (bench/bench.py).
#   scripts/bench.sh [--quick] [--armhf] [--before REV] [--no-install]
#     --quick       a short run, few repetitions, which CI runs so that the
#                   benchmarks keep working (about two minutes)
#     --armhf       also the board's cross-build: the access check and the
#                   loop under qemu-arm-static -cpu cortex-a9 (emulator
#                   figures, not the board's) and the stripped daemon's size
#                   with its shared libraries
#     --before REV  also the daemon of an earlier revision (a commit, tag or
#                   branch), built from its own sources in build/before: the
#                   device figures of both daemons in one table, before and
#                   after, measured in this run
#     --no-install  install nothing; fail if something is missing
# READERD_JOBS, when set, is how many compile jobs the builds run (all the
# machine's processors by default).
# Each figure is a ratio (or an excess in ms) of two things measured side by
# side in this run, over several repetitions: min / median / max. Goals are
# shown, never enforced; a benchmark that cannot run fails the run.
# The harnesses (bench/) are built in build/normal and build/armhf, the trees
# scripts/run-tests.sh builds, configured the same way: after the tests,
# only what changed since is built.
# Needs root: the daemon's own figures come from the device sandbox (mount
# and network namespaces). As root it installs what is missing first: the
# packages of scripts/install-deps.sh and curl, which the access check is
# measured against.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

quick=() armhf=0 install=1 before=""
while [ $# -gt 0 ]; do
  arg=$1
  shift
  case "$arg" in
    --quick) quick=(--quick) ;;
    --armhf) armhf=1 ;;
    --before)
      [ $# -gt 0 ] || { echo "bench.sh: --before needs a revision" >&2; exit 2; }
      before=$1
      shift ;;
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
tools=(curl python3 openssl cmake ninja)
[ -z "$before" ] || tools+=(git)
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench.sh: $tool is missing (scripts/bench.sh without --no-install installs it)" >&2
    exit 1
  fi
done

jobs=${READERD_JOBS:-$(nproc)}
build() {  # build DIR [cmake options]
  local dir=$1
  shift
  echo "==== building $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target bench
}
build build/normal
args=(--build build/normal "${quick[@]}")
if [ "$armhf" -eq 1 ]; then
  build build/armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake"
  args+=(--armhf-build build/armhf)
fi
if [ -n "$before" ]; then
  # The earlier daemon from its own sources, in a work tree of its own; the
  # simulators and readerctl stay this tree's, which speak the same line
  # and write the same files.
  commit=$(git rev-parse --verify --quiet "$before^{commit}") ||
    { echo "bench.sh: no such revision: $before" >&2; exit 2; }
  echo "==== building build/before (readerd of $before, $(git log -1 --format='%h %s' "$commit"))"
  git worktree remove --force build/before/src 2>/dev/null || rm -rf build/before/src
  git worktree prune
  git worktree add --detach build/before/src "$commit" >/dev/null
  cmake -S build/before/src -B build/before/build -G Ninja >/dev/null
  cmake --build build/before/build -j "$jobs" --target readerd
  # The daemon is built: its sources go, so that no stray work tree stays
  # registered in the repository (a later --before makes its own again).
  git worktree remove --force build/before/src
  args+=(--before build/before/build --before-name "$(git log -1 --format=%h "$commit")")
fi

echo "==== benchmarks"
exec python3 bench/bench.py "${args[@]}"
