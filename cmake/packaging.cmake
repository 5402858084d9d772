# Install rules and the Debian package "readerd" (CPack DEB), for the host
# build (amd64) and the board's cross-build (armhf, cmake/armhf.cmake).
# scripts/package.sh [--armhf] builds the package into build/packages.
#
# The package holds the daemon (/usr/sbin/readerd, stripped), its systemd
# unit, an init script for boards without systemd, the management network's
# firewall (readerd-firewall and its nftables rule set) and readerctl when
# it is built. It never holds the settings files the daemon works on
# (/etc/eth0-setting, /etc/reader.db, /etc/card.db): those are the
# installer's, provisioned per board, and an upgrade must not touch them.
# The only files under /etc are ours and are conffiles (packaging/conffiles).
# The unit and the /etc files have absolute destinations, where the system
# looks for them, whatever CMAKE_INSTALL_PREFIX says; the package's prefix
# is /usr.

set(READERD_VERSION "0.1.0" CACHE STRING "version of the readerd package")
set(pkg ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS readerd RUNTIME DESTINATION sbin)
if(TARGET readerctl)
  install(TARGETS readerctl RUNTIME DESTINATION bin)
endif()
install(PROGRAMS ${pkg}/readerd-firewall DESTINATION sbin)
install(FILES ${pkg}/readerd.service DESTINATION /lib/systemd/system)
install(PROGRAMS ${pkg}/readerd.init DESTINATION /etc/init.d RENAME readerd)
install(FILES ${pkg}/readerd-management.nft DESTINATION /etc/readerd)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/readerd)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME readerd)
set(CPACK_PACKAGE_VERSION ${READERD_VERSION})
set(CPACK_PACKAGE_CONTACT "readerd developers <readerd@readerd.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control daemon of a networked access-control card reader")
set(CPACK_PACKAGE_DESCRIPTION
  "readerd polls the card-reader module on /dev/ttySAC1, asks a remote SOAP\n"
  "access service over HTTPS whether a card may pass, queues the cards whose\n"
  "check could not be made, and serves a management tool on TCP 8001 and UDP\n"
  "8000. The management ports have no authentication: readerd-firewall limits\n"
  "them to a management network.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Depends: from the ELF files, by dpkg-shlibdeps; nft only once the
# management network is enabled.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS nftables)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${pkg}/conffiles ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's name of the target architecture (the host's for a native build).
# dpkg-shlibdeps needs nothing more for a cross-build: it reads each ELF
# file's own architecture and looks in that architecture's multiarch
# folders (/usr/lib/arm-linux-gnueabihf), where the :armhf packages that
# scripts/install-deps.sh --armhf installs keep their libraries and symbol
# files.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
endif()

include(CPack)
