# Cross-build for the board: 32-bit ARM, hard float, against Debian's :armhf
# multiarch libraries. Test binaries run under qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The emulated CPU is the board's, a Cortex-A9, not qemu's default "max",
# which offers every feature qemu knows, ARMv8's among them: code, ours or a
# library's, that picks instructions by what the CPU offers then takes the
# board's path, and anything built beyond the board's ARMv7-A fails here as
# it would there (Debian's armhf baseline, ARMv7-A with VFPv3-D16, runs on a
# Cortex-A9). A list: ctest runs "qemu-arm-static -cpu cortex-a9 TEST ...".
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -cpu cortex-a9)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# GCC notes (-Wpsabi) that on 32-bit ARM the passing of some structs by
# value, here std::vector iterators, changed in GCC 7.1. That matters only
# when linking with code from an older GCC, which nothing here is (this
# build and Debian's :armhf libraries all come from GCC 12), so the notes
# would only bury real warnings. For this build only.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# pkg-config must see only the :armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
