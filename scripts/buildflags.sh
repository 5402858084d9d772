# Sourced by scripts/run-tests.sh and scripts/package.sh. Debian's build
# flags for a package of the build's architecture, as dpkg-buildflags gives
# them, with every hardening feature on (DEB_BUILD_MAINT_OPTIONS=hardening=+all:
# _FORTIFY_SOURCE=2, -fstack-protector-strong, -z relro -z now), on top of
# the tree's own (RelWithDebInfo, -Werror). The normal and armhf builds take
# them, so that the package is made of the very programs that were built
# and tested there; the tests' own code, built unoptimised, leaves
# _FORTIFY_SOURCE out (tests/CMakeLists.txt), the code under test keeps it.
#   buildflags native|armhf   sets the array buildflags_cfg to the CMake options

buildflags() {
  local arch=$1 cppflags ldflags init=""
  _buildflag() {
    if [ "$arch" = armhf ]; then
      CC=arm-linux-gnueabihf-gcc DEB_BUILD_MAINT_OPTIONS=hardening=+all \
        dpkg-architecture -a armhf -c dpkg-buildflags --get "$1"
    else
      DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
    fi
  }
  cppflags=$(_buildflag CPPFLAGS)
  ldflags=$(_buildflag LDFLAGS)
  # CMake reads no CPPFLAGS: they go in front of each compiler's flags. The
  # cross toolchain file's own flags (-Wno-psabi) come in as
  # CMAKE_*_FLAGS_INIT, which a CMAKE_*_FLAGS given here would replace, so
  # they are added again.
  [ "$arch" = armhf ] && init="-Wno-psabi "
  buildflags_cfg=(
    -DCMAKE_C_FLAGS="$init$cppflags $(_buildflag CFLAGS)"
    -DCMAKE_CXX_FLAGS="$init$cppflags $(_buildflag CXXFLAGS)"
    # Line tables only (-g1, after Debian's -g, so it wins): the package's
    # programs are stripped (scripts/package.sh), so fuller debug
    # information was made only to be thrown away, and it was nearly half
    # of each optimised source's compile time (the largest: 12.7 s with -g,
    # 7.5 s with -g1). Backtraces of the build's own programs keep their
    # files and lines.
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
    # the package's programs are linked by the system's default linker, as
    # Debian's own are
    -DREADERD_LLD=OFF
  )
}
