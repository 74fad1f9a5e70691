# Install rules and the Debian package.
#
# `cmake --install BUILD --prefix DIR` lays out:
#   DIR/bin/zarix                                 the updater
#   DIR/share/man/man8/zarix.8                    its manual page
#   DIR/share/doc/zarix/zarix.ini.example         an example configuration
#   DIR/share/doc/zarix/zarix.service             a systemd unit
#   DIR/share/doc/zarix/openbsd/zarix             an OpenBSD rc.d script
#
# Every rule belongs to the component "zarix"; the tests have no install
# rules, and `cpack` packs that one component only, so no test program can
# end up in a package. `cpack -G DEB` (run in the build directory) makes
# zarix_VERSION_ARCH.deb for the prefix /usr; its Depends field comes from
# dpkg-shlibdeps (package dpkg-dev), raised to the libcurl the program
# needs (cmake/deb-shlibs.cmake), plus ca-certificates, since the program
# verifies TLS certificates against the system's trust store.

include(GNUInstallDirs)

install(TARGETS zarix
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT zarix)

install(FILES ${PROJECT_SOURCE_DIR}/doc/zarix.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT zarix)

install(FILES
    ${PROJECT_SOURCE_DIR}/dist/zarix.ini.example
    ${PROJECT_SOURCE_DIR}/dist/zarix.service
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT zarix)

install(FILES ${PROJECT_SOURCE_DIR}/dist/openbsd/zarix
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/openbsd
  COMPONENT zarix)

# --- Debian package --------------------------------------------------------

set(CPACK_PACKAGE_NAME "zarix")
set(CPACK_PACKAGE_VENDOR "zarix")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ZARIX_EMAIL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "dynamic-DNS updater for zones hosted at DNSPod")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "zarix")

# Only the updater's own component: nothing else is installed into a package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};zarix;zarix;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_NAME "zarix")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zarix <${ZARIX_EMAIL}>")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
if(NOT ZARIX_WEBSITE STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZARIX_WEBSITE}")
endif()

# The architecture of the packaged binary. A cross build (for instance with
# cmake/i386-toolchain.cmake) sets CPACK_DEBIAN_PACKAGE_ARCHITECTURE itself.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  find_program(ZARIX_DPKG dpkg)
  if(ZARIX_DPKG)
    execute_process(COMMAND ${ZARIX_DPKG} --print-architecture
      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
endif()

# The shared libraries (libcurl4, libre2-9, libstdc++6, libc6, ...) are found
# by dpkg-shlibdeps and appended to what is listed here; for libcurl,
# cmake/deb-shlibs.cmake gives it the version the build requires.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_ZARIX_CURL_MIN_VERSION "${ZARIX_CURL_MIN_VERSION}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-shlibs.cmake)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")

set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"zarix keeps DNS A records hosted at DNSPod pointed at the machine's public
IPv4 address. At start and then every 30 seconds it asks an address-echo web
service for the address and, when a configured record does not hold it yet,
changes the record through DNSPod's HTTPS API. It keeps no state on disk,
needs no privileges and logs one line per outcome to standard error.

The package installs the program, its manual page zarix(8), an example
configuration, a hardened systemd unit and an OpenBSD rc.d script; the last
three are under /usr/share/doc/zarix.")

include(CPack)
