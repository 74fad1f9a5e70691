# The versions of the libraries zarix is built with, recorded in the
# executable (generated/build_libraries.h, ZARIX_LIBRARIES), which -version
# prints: one "NAME VERSION" line each.
#
# A self-contained build names them in ZARIX_LIBRARIES_FILE, written by
# scripts/build-static.sh: the Debian packages whose static archives are
# linked and the Debian source packages of the libraries it builds. Any
# other build asks dpkg for the -dev packages it compiles against (of the
# target architecture when cross-building); their shared libraries' own
# versions are what -version's first lines print at run time.

set(ZARIX_LIBRARIES_FILE "" CACHE FILEPATH
  "File of \"NAME VERSION\" lines: the libraries of a self-contained build")

set(zarix_library_lines "")
if(ZARIX_LIBRARIES_FILE)
  file(STRINGS "${ZARIX_LIBRARIES_FILE}" zarix_library_lines)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${ZARIX_LIBRARIES_FILE}")
else()
  find_program(ZARIX_DPKG_QUERY dpkg-query)
  if(ZARIX_DPKG_QUERY)
    # The architecture's own instance of each: several may be installed
    # side by side through multiarch.
    if(CMAKE_CROSSCOMPILING AND ZARIX_DEB_ARCH)
      set(zarix_arch "${ZARIX_DEB_ARCH}")
    else()
      execute_process(COMMAND dpkg --print-architecture
        OUTPUT_VARIABLE zarix_arch OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    endif()
    set(zarix_suffix ":${zarix_arch}")
    set(zarix_packages "")
    foreach(package libcurl4-openssl-dev libssl-dev libre2-dev
        libmicrohttpd-dev)
      list(APPEND zarix_packages "${package}${zarix_suffix}")
    endforeach()
    # nlohmann-json is headers only, of every architecture at once.
    list(APPEND zarix_packages nlohmann-json3-dev)
    execute_process(
      COMMAND ${ZARIX_DPKG_QUERY} -W -f "\${Package} \${Version}\\n"
        ${zarix_packages}
      OUTPUT_VARIABLE zarix_dpkg_out
      ERROR_QUIET)
    string(REPLACE "\n" ";" zarix_library_lines "${zarix_dpkg_out}")
  endif()
endif()

# Only characters package names and versions use reach the C string.
set(ZARIX_LIBRARIES "")
foreach(line IN LISTS zarix_library_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9.+~:_ -]" "?" line "${line}")
  string(APPEND ZARIX_LIBRARIES "${line}\\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_libraries.h.in
  ${CMAKE_BINARY_DIR}/generated/build_libraries.h @ONLY)
