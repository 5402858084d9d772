#!/usr/bin/env bash
# Starts readerd in a device sandbox and keeps it running until Ctrl-C, with
# no scenario: present cards, switch the access service and send management
# requests yourself (it prints how). Uses an existing build:
#   scripts/sandbox.sh [--build DIR] [--verbose] [--keep-dir]
#     --build DIR   build folder (default build/normal; scripts/run-device.sh
#                   makes it)
#     --verbose     print every line of the daemon and the simulators
#     --keep-dir    keep the sandbox folder (logs, /etc files) afterwards
# Needs root. The system tests use the same sandbox (sim/sandbox.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then exec sudo "$0" "$@"; fi
  echo "sandbox.sh: needs root (namespaces and mounts)" >&2
  exit 1
fi
exec /usr/bin/python3 "$root/sim/sandbox.py" shell "$@"
