#!/usr/bin/env bash
# CI, step two: runs inside the fresh Debian 12 root that .ci/run makes
# (scripts/fresh-root.sh), in the project's clean clone, as root. The
# README's two commands as a new user runs them, installing included: the
# tests of the four builds, then the device with its scenario. Both run even
# when the first fails; the exit status fails if either did.
set -uo pipefail

scripts/run-tests.sh
tests=$?

echo "==== scripts/run-device.sh"
t0=$(date +%s)
scripts/run-device.sh
device=$?
outcome=passed
[ "$device" -eq 0 ] || outcome=FAILED
echo "==== done in $(( $(date +%s) - t0 )) s: run-device ($outcome)"

[ "$tests" -eq 0 ] && [ "$device" -eq 0 ]
