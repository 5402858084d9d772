#!/usr/bin/env bash
# Builds the Debian package "readerd" (packaging/CMakeLists.txt) into
# build/packages:
#   scripts/package.sh           readerd_<version>_amd64.deb from build/package
#   scripts/package.sh --armhf   readerd_<version>_armhf.deb from
#                                build/package-armhf, the board's cross-build
#   --no-install                 skip scripts/install-deps.sh
# The package's build is a folder of its own, built with Debian's hardening
# flags as dpkg-buildflags gives them for the package's architecture, with
# every hardening feature on (DEB_BUILD_MAINT_OPTIONS=hardening=+all:
# _FORTIFY_SOURCE=2, -fstack-protector-strong, -z relro -z now) on top of
# the tree's own (RelWithDebInfo, -Werror); the test builds keep theirs.
# It builds only what the package holds (readerd, readerctl where the tree
# has it, the compressed documents) with the system's default linker, then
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

# flag NAME: Debian's hardening flags of that kind for the package's
# architecture (CC names the compiler, which dpkg-architecture checks).
flag() {
  if [ "$build" = armhf ]; then
    CC=arm-linux-gnueabihf-gcc DEB_BUILD_MAINT_OPTIONS=hardening=+all \
      dpkg-architecture -a armhf -c dpkg-buildflags --get "$1"
  else
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
  fi
}
cppflags=$(flag CPPFLAGS)
ldflags=$(flag LDFLAGS)
if [ "$build" = armhf ]; then
  dir=build/package-armhf
  cfg=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake")
else
  dir=build/package
  cfg=()
fi
# CMake reads no CPPFLAGS: they go in front of each compiler's flags. The
# cross toolchain file's own flags (-Wno-psabi) come in as CMAKE_*_FLAGS_INIT,
# which a CMAKE_*_FLAGS given here would replace, so they are added again.
init=""
[ "$build" = armhf ] && init="-Wno-psabi "
cmake -S . -B "$dir" -G Ninja "${cfg[@]}" \
  -DCMAKE_C_FLAGS="$init$cppflags $(flag CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$init$cppflags $(flag CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DREADERD_LLD=OFF >/dev/null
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
