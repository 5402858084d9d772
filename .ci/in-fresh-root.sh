#!/usr/bin/env bash
# CI, step two: runs inside the fresh Debian 12 root that .ci/run makes
# (scripts/fresh-root.sh), in the project's clean clone, as root. The
# README's two commands as a new user runs them, installing included: the
# tests of the five builds, then the device with its scenario; then the
# benchmarks' quick run, so that they keep working (it installs curl), and
# the Debian package (below). Each runs even when one before it failed; the
# exit status fails if any did.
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

# The quick run reuses build/normal and build/armhf from the tests; no
# figure fails it, only a benchmark that cannot run.
echo "==== scripts/bench.sh --quick --armhf"
t0=$(date +%s)
scripts/bench.sh --quick --armhf
bench=$?
outcome=passed
[ "$bench" -eq 0 ] || outcome=FAILED
echo "==== done in $(( $(date +%s) - t0 )) s: bench ($outcome)"

# The Debian package as a board's installer gets it: built, installed with
# apt-get into this root (its Depends resolved from the mirror), the unit
# checked by systemd-analyze (systemd is not in a minimal root), the
# installed daemon playing the device scenario, the init script's restart
# loop (no UART here, so the daemon ends with 255 and is started again);
# then the board's armhf package. Ends with the sizes.
package_stage() {
  set -e
  export DEBIAN_FRONTEND=noninteractive
  local apt=(apt-get install -y -q -o Dpkg::Use-Pty=0)
  scripts/package.sh --no-install
  "${apt[@]}" ./build/packages/readerd_*_amd64.deb
  # Its files under /etc are exactly its conffiles, and the board's own
  # settings files are none of them; the unit is enabled for the next boot.
  diff <(dpkg-query --control-show readerd conffiles | awk '{print $1}' | sort) \
       <(dpkg -L readerd | while read -r f; do [ -f "$f" ] && echo "$f"; done | grep '^/etc/' | sort)
  if dpkg -L readerd | grep -E '^/etc/(eth0-setting|reader\.db|card\.db)$'; then exit 1; fi
  [ -L /etc/systemd/system/multi-user.target.wants/readerd.service ]
  command -v systemd-analyze >/dev/null || "${apt[@]}" --no-install-recommends systemd >/dev/null
  systemd-analyze verify /lib/systemd/system/readerd.service
  echo "systemd-analyze verify: readerd.service accepted"
  scripts/run-device.sh --readerd /usr/sbin/readerd --pause 0.5
  /etc/init.d/readerd start
  sleep 6.5
  /etc/init.d/readerd status
  /etc/init.d/readerd stop
  cat /var/log/readerd.log
  [ "$(grep -c 'readerd ended with status 255; starting it again in 5 s' /var/log/readerd.log)" -ge 2 ]
  if /etc/init.d/readerd status >/dev/null; then echo "readerd still runs after stop" >&2; exit 1; fi
  scripts/package.sh --no-install --armhf
  local amd64 armhf
  amd64=$(ls build/packages/readerd_*_amd64.deb) armhf=$(ls build/packages/readerd_*_armhf.deb)
  echo "==== package sizes: amd64 $(stat -c %s "$amd64") bytes, armhf $(stat -c %s "$armhf") bytes," \
    "armhf readerd (stripped) $(dpkg-deb --fsys-tarfile "$armhf" | tar -xO ./usr/sbin/readerd | wc -c) bytes"
}
echo "==== package"
t0=$(date +%s)
(package_stage)
package=$?
outcome=passed
[ "$package" -eq 0 ] || outcome=FAILED
echo "==== done in $(( $(date +%s) - t0 )) s: package ($outcome)"

[ "$tests" -eq 0 ] && [ "$device" -eq 0 ] && [ "$bench" -eq 0 ] && [ "$package" -eq 0 ]
