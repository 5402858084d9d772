#!/usr/bin/env bash
# CI, step two: runs inside the fresh Debian 12 root that .ci/run makes
# (scripts/fresh-root.sh), in the project's clean clone, as root. The
# README's two commands as a new user runs them, installing included: the
# tests of the five builds, then the device with its scenario; then the
# benchmarks' quick run, so that they keep working (it installs curl, and no
# figure fails it, only a benchmark that cannot run), the Debian package
# (tests/package/check-package.sh), and the package's unit booted under
# systemd in a container (tests/package/boot-unit.py, on the root where the
# package stage installed it). Each stage runs even when one before it
# failed, and leaves a result file in $READERD_RESULTS (scripts/results.py);
# the exit status fails if any stage did.
set -uo pipefail

export READERD_RESULTS=${READERD_RESULTS:-$PWD/build/results}
status=0

# stage NAME COMMAND [ARG...]: runs the command as one stage of CI and
# writes its outcome and wall time to NAME.result.
stage() {
  local name=$1 t0 outcome=passed
  shift
  echo "==== $name: $*"
  t0=$(date +%s)
  if ! "$@"; then
    outcome=FAILED
    status=1
  fi
  scripts/results.py write "$READERD_RESULTS" "$name" "$outcome" "$(( $(date +%s) - t0 ))"
  echo "==== $name: $outcome"
}

# The builds' own result files (install, normal, ...) come from
# run-tests.sh itself; its stage adds none of its own.
echo "==== tests: scripts/run-tests.sh"
scripts/run-tests.sh || status=1
stage run-device scripts/run-device.sh
stage bench scripts/bench.sh --quick --armhf
stage package tests/package/check-package.sh
stage boot-unit tests/package/boot-unit.py
exit "$status"
