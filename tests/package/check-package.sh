#!/usr/bin/env bash
# The Debian package as a board's installer gets it, checked on this
# machine (CI runs it as root in its fresh Debian 12 root, .ci/run):
#  - built (scripts/package.sh) and clean by lintian (no error, no
#    warning; its overrides say why), its programs hardened (PIE, full
#    RELRO, stack protector, fortified functions, seen in the ELF files),
#    its manual pages clean by man --warnings;
#  - installed with apt-get, its Depends resolved from the mirror;
#  - its files under /etc are exactly its conffiles, none of them a board's
#    settings file, and its unit is enabled for the next boot;
#  - the unit is accepted by systemd-analyze verify (systemd is installed
#    for it when missing, as a minimal root has none);
#  - the installed daemon plays the device scenario;
#  - the init script's restart loop: with no UART here the daemon ends with
#    255 and is started again;
#  - logrotate's rule turns the log over while the loop writes it;
#  - installed again over itself (the upgrade path), removed (conffiles and
#    log stay), purged (nothing of it stays), and installed once more for
#    CI's next stage, which boots its unit;
#  - then the board's armhf package is built and checked as above; the
#    sizes end the output.
# Changes the machine it runs on (it installs the package): not for a
# developer's own machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

export DEBIAN_FRONTEND=noninteractive
apt=(apt-get install -y -q -o Dpkg::Use-Pty=0)

fail() { echo "check-package: $*" >&2; exit 1; }

# hardened ELF: what Debian's hardening flags leave in a program.
hardened() {
  local f=$1 syms
  readelf -hW "$f" | grep -Eq 'Type:[[:space:]]+DYN' || fail "$f: not PIE"
  readelf -lW "$f" | grep -q GNU_RELRO || fail "$f: no RELRO segment"
  readelf -dW "$f" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "$f: no BIND_NOW (-z now)"
  syms=$(readelf --dyn-syms -W "$f")
  grep -q '__stack_chk_fail' <<<"$syms" || fail "$f: no stack protector"
  grep -Eq '__[a-z0-9_]+_chk(@|[[:space:]]|$)' <<<"$syms" || fail "$f: no fortified function (_FORTIFY_SOURCE)"
  echo "hardened: $f (PIE, RELRO, BIND_NOW, stack protector, fortified functions)"
}

# check_deb DEB: lintian, the programs' hardening, the manual pages.
check_deb() {
  local deb=$1 dir f page warnings
  lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v 'running with root privileges'
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian: errors or warnings in $deb"
  echo "lintian: $deb has no error and no warning"
  dir=$(mktemp -d)
  dpkg-deb -x "$deb" "$dir"
  for f in "$dir/usr/sbin/readerd" "$dir/usr/bin/readerctl"; do hardened "$f"; done
  for page in "$dir"/usr/share/man/man*/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings: ${page#"$dir"}: $warnings"
  done
  echo "man --warnings: $(ls "$dir"/usr/share/man/man*/ | grep -c '\.gz$') pages clean"
  rm -rf "$dir"
}

scripts/package.sh --no-install
check_deb build/packages/readerd_*_amd64.deb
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

ended='readerd ended with status 255; starting it again in 5 s'
rm -f /var/log/readerd.log*
/etc/init.d/readerd start
sleep 6.5
/etc/init.d/readerd status
cat /var/log/readerd.log
[ "$(grep -c "$ended" /var/log/readerd.log)" -ge 2 ]
# The rule as logrotate runs it (forced, as if a day had passed): the lines
# so far go to readerd.log.1, and the loop's next lines land at the start of
# the emptied log, with no hole (NUL bytes) before them.
logrotate -f /etc/logrotate.d/readerd
grep -q "$ended" /var/log/readerd.log.1 || fail "logrotate: readerd.log.1 lacks the log"
sleep 5.5
grep -q "$ended" /var/log/readerd.log || fail "logrotate: no line in the log after the rotation"
[ "$(tr -d '\000' </var/log/readerd.log | wc -c)" -eq "$(wc -c </var/log/readerd.log)" ] ||
  fail "logrotate: a hole at the start of the log after the rotation"
echo "logrotate: the log turned over while the loop wrote it"

# This root has no init system (no /sbin/init), and there invoke-rc.d
# blocks every action unless policy-rc.d allows it; a board's init allows
# them, so policy-rc.d does here while the package's steps are checked.
printf '#!/bin/sh\nexit 0\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
trap 'rm -f /usr/sbin/policy-rc.d' EXIT

# Installed again over itself while it runs: the upgrade path of the
# maintainer scripts (its second argument, the old version, is set), which
# restarts a daemon that runs.
loop=$(cat /run/readerd.pid)
dpkg -i build/packages/readerd_*_amd64.deb
dpkg-query -W -f='${Status}\n' readerd | grep -qx 'install ok installed' || fail "not installed after dpkg -i"
/etc/init.d/readerd status >/dev/null || fail "readerd does not run after the upgrade"
[ "$(cat /run/readerd.pid)" != "$loop" ] || fail "the upgrade did not restart readerd"
/etc/init.d/readerd stop
if /etc/init.d/readerd status >/dev/null; then fail "readerd still runs after stop"; fi
/etc/init.d/readerd status && status=0 || status=$?
[ "$status" -eq 3 ] || fail "init script status: $status for a stopped daemon, not 3"

# Removed: programs gone, conffiles and the log kept; purged: nothing left.
/etc/init.d/readerd start
dpkg -r readerd
[ ! -e /usr/sbin/readerd ] || fail "/usr/sbin/readerd left after dpkg -r"
if pgrep -x readerd >/dev/null || [ -e /run/readerd.pid ]; then fail "readerd runs after dpkg -r"; fi
[ -f /etc/logrotate.d/readerd ] && [ -f /var/log/readerd.log ] || fail "dpkg -r took conffiles or the log"
dpkg -P readerd
for f in /etc/init.d/readerd /etc/logrotate.d/readerd /etc/readerd /etc/default/readerd \
         /var/log/readerd.log /var/log/readerd.log.1 /var/lib/readerd /etc/rc?.d/[SK][0-9][0-9]readerd \
         /etc/systemd/system/multi-user.target.wants/readerd.service; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f left after dpkg -P"
done
if dpkg-query -W readerd >/dev/null 2>&1; then fail "dpkg still knows readerd after dpkg -P"; fi
echo "dpkg: installed twice, removed and purged"
# Installed once more, as a board has it, for the next stage, which boots
# this root's unit under systemd (tests/package/boot-unit.py).
"${apt[@]}" ./build/packages/readerd_*_amd64.deb >/dev/null
/etc/init.d/readerd stop >/dev/null 2>&1 || true
rm -f /usr/sbin/policy-rc.d

scripts/package.sh --no-install --armhf
check_deb build/packages/readerd_*_armhf.deb
amd64=$(ls build/packages/readerd_*_amd64.deb)
armhf=$(ls build/packages/readerd_*_armhf.deb)
sizes="sizes: amd64 $(stat -c %s "$amd64") bytes, armhf $(stat -c %s "$armhf") bytes,"
sizes+=" armhf readerd (stripped) $(dpkg-deb --fsys-tarfile "$armhf" | tar -xO ./usr/sbin/readerd | wc -c) bytes"
echo "==== package $sizes"
# The line for the CI summary (scripts/results.py), beside the stage's result.
[ -z "${READERD_RESULTS:-}" ] || echo "$sizes" >"$READERD_RESULTS/package.note"
