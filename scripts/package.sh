#!/usr/bin/env bash
# Builds the Debian package "readerd" (packaging/CMakeLists.txt) into
# build/packages:
#   scripts/package.sh           readerd_<version>_amd64.deb from build/normal
#   scripts/package.sh --armhf   readerd_<version>_armhf.deb from
#                                build/armhf, the board's cross-build
#   --no-install                 skip scripts/install-deps.sh
# The package's build is the tree scripts/run-tests.sh builds and tests
# for that architecture, with Debian's hardening flags as dpkg-buildflags
# gives them (scripts/buildflags.sh) on top of the tree's own
# (RelWithDebInfo, -Werror). It builds only what the package holds
# (readerd, readerctl where the tree has it, the compressed documents), then
# runs cpack; the programs are stripped on the way in. Prints each
# package's path, size and Depends line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=normal install=1
for arg in "$@"; do
  case "$arg" in
    --armhf) build=armhf ;;
    --no-install) install=0 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown option: $arg (see --help)" >&2; exit 2 ;;
  esac
done

if [ "$install" -eq 1 ]; then
  if [ "$build" = armhf ]; then scripts/install-deps.sh --armhf; else scripts/install-deps.sh; fi
fi

# The package's build is the tree that scripts/run-tests.sh builds and
# tests for its architecture, with the same flags (scripts/buildflags.sh):
# after the tests, nothing is left to build.
. "$root/scripts/buildflags.sh"
if [ "$build" = armhf ]; then
  dir=build/armhf
  cfg=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake")
  buildflags armhf
else
  dir=build/normal
  cfg=()
  buildflags native
fi
cmake -S . -B "$dir" -G Ninja "${cfg[@]}" "${buildflags_cfg[@]}" >/dev/null
targets=(readerd readerd_docs)
jobs=$(nproc); [ "$jobs" -le 6 ] || jobs=6
if cmake --build "$dir" --target help | grep -q '^readerctl:'; then targets+=(readerctl); fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

out="$root/build/packages"
mkdir -p "$out"
log="$dir/cpack.log"
if ! cpack --config "$dir/CPackConfig.cmake" -B "$out" >"$log" 2>&1; then
  cat "$log" >&2
  echo "package.sh: cpack failed" >&2
  exit 1
fi
rm -rf "$out/_CPack_Packages"
for deb in $(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log"); do
  echo "package: $deb ($(stat -c %s "$deb") bytes)"
  dpkg-deb -f "$deb" Depends | sed 's/^/  Depends: /'
done
