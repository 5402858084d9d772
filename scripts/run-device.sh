#!/usr/bin/env bash
# Runs the device here: installs what is missing, builds readerd (build/normal),
# starts it in a device sandbox against a simulated card reader and a local
# access service, and plays a short scenario that shows what the device does.
#   scripts/run-device.sh           the scenario, then the sandbox is removed
#   scripts/run-device.sh --keep    the scenario, then the device keeps running
#                                   for you to present cards and send
#                                   management requests by hand, until Ctrl-C
#   scripts/run-device.sh --pause S seconds between the steps (default 1.5)
#   scripts/run-device.sh --readerd PATH
#                                   the scenario with that daemon, e.g. the
#                                   installed package's /usr/sbin/readerd
# The sandbox needs root (private mount and network namespaces); the host's
# /etc, /dev and network are never changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then exec sudo "$0" "$@"; fi
  echo "run-device.sh: needs root (the device sandbox uses namespaces and mounts)" >&2
  exit 1
fi

"$root/scripts/install-deps.sh"
build="$root/build/normal"
echo "building readerd in $build"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target readerd readersim-tool readerctl
exec /usr/bin/python3 "$root/sim/demo.py" --build "$build" "$@"
