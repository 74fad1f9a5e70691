# Install rules and the Debian package.
#
# `cmake --install BUILD --prefix DIR` lays out:
#   DIR/bin/zarix                                 the updater
#   DIR/share/man/man8/zarix.8.gz                 its manual page (zarix.8
#                                                 where it is not compressed)
#   DIR/share/doc/zarix/copyright                 the licence (Debian's
#                                                 machine-readable format)
#   DIR/share/doc/zarix/changelog.gz              the changes of each version
#   DIR/share/doc/zarix/zarix.ini.example         an example configuration
#   DIR/share/doc/zarix/zarix.service             a systemd unit
#   DIR/share/doc/zarix/openbsd/zarix             an OpenBSD rc.d script
#
# The unit and the rc.d script are written at install time from their
# templates in dist/ and name DIR/bin/zarix (cmake/configure-dist.cmake).
#
# Every rule belongs to the component "zarix"; the tests have no install
# rules, and `cpack` packs that one component only, so no test program can
# end up in a package. `cpack -G DEB` (run in the build directory) makes
# zarix_VERSION_ARCH.deb for the prefix /usr; its Depends field comes from
# dpkg-shlibdeps (package dpkg-dev), raised to the libcurl the program
# needs (cmake/deb-shlibs.cmake), plus ca-certificates, since the program
# verifies TLS certificates against the system's trust store.

include(GNUInstallDirs)

set(ZARIX_DIST_DIR ${CMAKE_CURRENT_BINARY_DIR}/dist)

install(TARGETS zarix
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT zarix)

# The manual page is compressed as Debian does it (gzip -9n: the best
# compression, no file name or time stamp in the header, so the same page
# always gives the same bytes). Every Linux man(1) reads compressed pages;
# elsewhere (OpenBSD's base system keeps its pages plain) it stays as it is.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(zarix_compress_default ON)
else()
  set(zarix_compress_default OFF)
endif()
option(ZARIX_COMPRESS_MANPAGE "Install the manual page compressed (zarix.8.gz)"
  ${zarix_compress_default})
if(ZARIX_COMPRESS_MANPAGE)
  find_program(ZARIX_GZIP gzip REQUIRED)
  set(zarix_manpage ${ZARIX_DIST_DIR}/zarix.8.gz)
  add_custom_command(OUTPUT ${zarix_manpage}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/zarix.8
            ${ZARIX_DIST_DIR}/zarix.8
    COMMAND ${ZARIX_GZIP} -9nf ${ZARIX_DIST_DIR}/zarix.8
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/zarix.8
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(zarix_manpage ALL DEPENDS ${zarix_manpage})
else()
  set(zarix_manpage ${PROJECT_SOURCE_DIR}/doc/zarix.8)
endif()
install(FILES ${zarix_manpage}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT zarix)

# The licence in Debian's machine-readable copyright format, made from
# LICENSE: its copyright line, then its text as the Expat licence (Debian's
# name for this MIT text), indented one space, blank lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE zarix_license)
if(NOT zarix_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line")
endif()
set(ZARIX_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${zarix_license}" "${CMAKE_MATCH_0}" zarix_at)
string(LENGTH "${CMAKE_MATCH_0}" zarix_length)
math(EXPR zarix_at "${zarix_at} + ${zarix_length}")
string(SUBSTRING "${zarix_license}" ${zarix_at} -1 zarix_license)
string(STRIP "${zarix_license}" zarix_license)
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" zarix_license "${zarix_license}")
string(REPLACE "\n" "\n " zarix_license " ${zarix_license}")
set(ZARIX_LICENSE_TEXT "${zarix_license}")
if(ZARIX_WEBSITE STREQUAL "")
  set(ZARIX_SOURCE_FIELD "")
else()
  set(ZARIX_SOURCE_FIELD "\nSource: ${ZARIX_WEBSITE}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/dist/copyright.in
  ${ZARIX_DIST_DIR}/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE)

# The package's changelog, in Debian's format, compressed as Debian
# policy wants it in the documentation folder of a native package:
# changelog.gz, gzip -9 without a name or time stamp, so that the same
# sources give the same bytes.
configure_file(${PROJECT_SOURCE_DIR}/dist/changelog.in
  ${ZARIX_DIST_DIR}/changelog @ONLY)
execute_process(
  COMMAND gzip -9nf ${ZARIX_DIST_DIR}/changelog
  RESULT_VARIABLE zarix_gzip_result)
if(NOT zarix_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${ZARIX_DIST_DIR}/changelog")
endif()

# The unit and the rc.d script, written with this installation's paths
# before they are installed.
install(CODE "
  set(ZARIX_DIST_SOURCE_DIR \"${PROJECT_SOURCE_DIR}/dist\")
  set(ZARIX_DIST_BINARY_DIR \"${ZARIX_DIST_DIR}\")
  set(ZARIX_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(ZARIX_INSTALL_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/configure-dist.cmake\")
  " COMPONENT zarix)

install(FILES
    ${ZARIX_DIST_DIR}/copyright
    ${ZARIX_DIST_DIR}/changelog.gz
    ${PROJECT_SOURCE_DIR}/dist/zarix.ini.example
    ${ZARIX_DIST_DIR}/zarix.service
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT zarix)

install(FILES ${ZARIX_DIST_DIR}/openbsd/zarix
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
"zarix keeps DNS records hosted at DNSPod pointed at the machine's public
addresses: A records at its IPv4 address, AAAA records at its IPv6 address.
At start and then every 30 seconds it learns each address it needs from the
sources the configuration lists, tried in order: address-echo web services
(by default over HTTPS) or the addresses of a local network interface. When
a configured record does not hold its address yet, it changes the record
through DNSPod's API: the token API with an API token, or API 3.0 with a
key pair. It keeps no state on disk, needs no privileges and logs one line
per outcome to standard error.

The package installs the program, its manual page zarix(8), an example
configuration, a hardened systemd unit and an OpenBSD rc.d script; the last
three are under /usr/share/doc/zarix.")

include(CPack)
