#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the device
# sandbox need, and only those that are missing. Safe to run again.
#   scripts/install-deps.sh          native build and tests
#   scripts/install-deps.sh --armhf  also the cross toolchain, the :armhf
#                                    libraries and qemu for the board build
# The lists hold everything beyond a minimal Debian 12 (debootstrap
# --variant=minbase), which is what CI starts from (.ci/run).
set -euo pipefail

want_armhf=0
for arg in "$@"; do
  case "$arg" in
    --armhf) want_armhf=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-deps.sh: unknown option: $arg (see --help)" >&2; exit 2 ;;
  esac
done

native=(
  # compiler, build tools
  build-essential cmake pkg-config ninja-build
  # the faster linker of the test builds (CMakeLists.txt, READERD_LLD)
  lld
  # the style check (test "format")
  clang-format
  # the fuzz build: clang, and libFuzzer with the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # gSOAP: Debian builds stdsoap2.h WITH_GZIP, so it includes zlib.h, but
  # libgsoap-dev does not pull in zlib1g-dev
  gsoap libgsoap-dev zlib1g-dev
  libssl-dev libsqlite3-dev libcjson-dev libgtest-dev googletest
  # the daemon's notifications to systemd (sd_notify)
  libsystemd-dev
  # the daemon's configuration file (INI)
  libinih-dev
  # the export of events to an MQTT broker; its system tests run Debian's
  # broker (mosquitto, mosquitto_passwd) and subscribe with paho
  libmosquitto-dev mosquitto python3-paho-mqtt
  # the simulators and system tests (python3), the test CA (openssl), the
  # system tests' look into the device's databases (sqlite3)
  python3 openssl ca-certificates sqlite3
  # the device sandbox: ip (iproute2); unshare, nsenter, setpriv, prlimit
  # (util-linux); mount, umount (mount); ps, kill (procps)
  iproute2 util-linux mount procps
  # the management network's firewall and its test (nft)
  nftables
  # the Debian package (scripts/package.sh): CPack's dependency list runs
  # file and dpkg-shlibdeps (dpkg-dev, with build-essential); its checks
  # (tests/package/check-package.sh): lintian (which brings man-db for
  # man --warnings), logrotate for the log's rule
  file lintian logrotate
  # the unit booted under systemd in a container (tests/package/boot-unit.py);
  # systemd-sysv brings the reboot command that a network change runs
  systemd systemd-sysv systemd-container
)
armhf_pkgs=(
  crossbuild-essential-armhf qemu-user-static
  libgsoap-dev:armhf zlib1g-dev:armhf libssl-dev:armhf libsqlite3-dev:armhf
  libcjson-dev:armhf libgtest-dev:armhf libsystemd-dev:armhf libinih-dev:armhf
  libmosquitto-dev:armhf
)

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qx 'install ok installed' || out+=("$p")
  done
  printf '%s\n' "${out[@]}"
}

todo=($(missing "${native[@]}"))
if [ "$want_armhf" -eq 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
    todo+=(__update__)
  fi
  todo+=($(missing "${armhf_pkgs[@]}"))
fi

if [ "${#todo[@]}" -gt 0 ]; then
  pkgs=()
  for p in "${todo[@]}"; do [ "$p" = __update__ ] || pkgs+=("$p"); done
  echo "installing: ${pkgs[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  [ "${#pkgs[@]}" -gt 0 ] && "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    -o Dpkg::Use-Pty=0 "${pkgs[@]}"
fi
exit 0
