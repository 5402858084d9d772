#!/usr/bin/env bash
# The Debian package as a board's installer gets it, checked on this
# machine (CI runs it as root in its fresh Debian 12 root, .ci/run):
#  - built (scripts/package.sh) and installed with apt-get, its Depends
#    resolved from the mirror;
#  - its files under /etc are exactly its conffiles, none of them a board's
#    settings file, and its unit is enabled for the next boot;
#  - the unit is accepted by systemd-analyze verify (systemd is installed
#    for it when missing, as a minimal root has none);
#  - the installed daemon plays the device scenario;
#  - the init script's restart loop: with no UART here the daemon ends with
#    255 and is started again;
#  - then the board's armhf package is built; the sizes end the output.
# Changes the machine it runs on (it installs the package): not for a
# developer's own machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
apt=(apt-get install -y -q -o Dpkg::Use-Pty=0)

scripts/package.sh --no-install
"${apt[@]}" ./build/packages/readerd_*_amd64.deb

diff <(dpkg-query --control-show readerd conffiles | awk '{print $1}' | sort) \
     <(dpkg -L readerd | while read -r f; do [ -f "$f" ] && echo "$f"; done | grep '^/etc/' | sort)
if dpkg -L readerd | grep -E '^/etc/(eth0-setting|reader\.db|card\.db)$'; then
  echo "the package holds a board's settings file" >&2
  exit 1
fi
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
if /etc/init.d/readerd status >/dev/null; then
  echo "readerd still runs after stop" >&2
  exit 1
fi

scripts/package.sh --no-install --armhf
amd64=$(ls build/packages/readerd_*_amd64.deb)
armhf=$(ls build/packages/readerd_*_armhf.deb)
sizes="sizes: amd64 $(stat -c %s "$amd64") bytes, armhf $(stat -c %s "$armhf") bytes,"
sizes+=" armhf readerd (stripped) $(dpkg-deb --fsys-tarfile "$armhf" | tar -xO ./usr/sbin/readerd | wc -c) bytes"
echo "==== package $sizes"
# The line for the CI summary (scripts/results.py), beside the stage's result.
[ -z "${READERD_RESULTS:-}" ] || echo "$sizes" >"$READERD_RESULTS/package.note"
