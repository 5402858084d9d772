#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the device
# sandbox need, and only those that are missing. Safe to run again.
#   scripts/install-deps.sh          native build and tests
#   scripts/install-deps.sh --armhf  also the cross toolchain, the :armhf
#                                    libraries and qemu for the board build
set -euo pipefail

want_armhf=0
[ "${1:-}" = "--armhf" ] && want_armhf=1

native=(
  build-essential cmake pkg-config ninja-build
  gsoap libgsoap-dev libssl-dev openssl ca-certificates
  libsqlite3-dev sqlite3 libcjson-dev
  libgtest-dev googletest
  python3 iproute2 util-linux procps
)
armhf_pkgs=(
  crossbuild-essential-armhf qemu-user-static
  libgsoap-dev:armhf libssl-dev:armhf libsqlite3-dev:armhf
  libcjson-dev:armhf libgtest-dev:armhf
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
  [ "${#pkgs[@]}" -gt 0 ] && "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${pkgs[@]}"
fi
exit 0
