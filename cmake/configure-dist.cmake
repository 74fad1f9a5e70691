# Runs at install time (an install(CODE) rule of cmake/install.cmake
# includes it): writes the systemd unit and the OpenBSD rc.d script with the
# paths of this installation, so that they run the program where it is being
# installed. CMAKE_INSTALL_PREFIX is then the prefix of this installation:
# the --prefix of `cmake --install`, or /usr for the Debian package (CPack
# installs into its staging tree through DESTDIR).
#
# Expects, set by the caller:
#   ZARIX_DIST_SOURCE_DIR   dist/ in the source tree (the *.in templates)
#   ZARIX_DIST_BINARY_DIR   where the finished files go before being installed
#   ZARIX_INSTALL_BINDIR    CMAKE_INSTALL_BINDIR, relative or absolute
#   ZARIX_INSTALL_DOCDIR    CMAKE_INSTALL_DOCDIR, relative or absolute

foreach(kind BINDIR DOCDIR)
  set(dir "${ZARIX_INSTALL_${kind}}")
  if(NOT IS_ABSOLUTE "${dir}")
    cmake_path(APPEND CMAKE_INSTALL_PREFIX "${dir}" OUTPUT_VARIABLE dir)
  endif()
  cmake_path(NORMAL_PATH dir)
  # No trailing slash: the templates append "/zarix" and the like.
  string(REGEX REPLACE "(.)/+$" "\\1" dir "${dir}")
  set(ZARIX_${kind} "${dir}")
endforeach()

configure_file("${ZARIX_DIST_SOURCE_DIR}/zarix.service.in"
  "${ZARIX_DIST_BINARY_DIR}/zarix.service" @ONLY)
configure_file("${ZARIX_DIST_SOURCE_DIR}/openbsd/zarix.in"
  "${ZARIX_DIST_BINARY_DIR}/openbsd/zarix" @ONLY)
