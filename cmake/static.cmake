# A self-contained build (ZARIX_STATIC): every executable is linked
# statically, against the static archives of Debian's -dev packages and the
# two libraries that scripts/build-static.sh builds from Debian's source
# packages: libcurl into ZARIX_STATIC_CURL (HTTP and HTTPS over OpenSSL,
# proxies, c-ares) and libmicrohttpd into ZARIX_STATIC_MHD (plain HTTP, no
# GnuTLS). The result needs no shared library and no program interpreter.
#
# Where the toolchain can, the executables are static PIE (-static-pie), so
# that ASLR still moves the program's own code; otherwise plain -static.
# The program is stripped when linked (-s) and built small (see "Size"
# below), and the same sources give the same bytes wherever the tree sits
# (see "Paths").
#
# Included from the top-level CMakeLists.txt before any library is looked
# for; it defines the CURL::libcurl target that find_package(CURL) would,
# and the zarix::microhttpd target that the dynamic build makes from
# libmicrohttpd's pkg-config file.

if(NOT ZARIX_STATIC_CURL OR NOT EXISTS "${ZARIX_STATIC_CURL}/lib/libcurl.a")
  message(FATAL_ERROR "ZARIX_STATIC needs ZARIX_STATIC_CURL, the prefix of a "
    "static libcurl (lib/libcurl.a, include/curl/curl.h): "
    "scripts/build-static.sh builds it")
endif()
set(ZARIX_STATIC_MHD "" CACHE PATH
  "Prefix of the static libmicrohttpd of a ZARIX_STATIC build")
if(NOT ZARIX_STATIC_MHD OR NOT EXISTS "${ZARIX_STATIC_MHD}/lib/libmicrohttpd.a")
  message(FATAL_ERROR "ZARIX_STATIC needs ZARIX_STATIC_MHD, the prefix of a "
    "static libmicrohttpd (lib/libmicrohttpd.a, include/microhttpd.h): "
    "scripts/build-static.sh builds it")
endif()

# The -dev packages unpacked into ZARIX_DEPS_ROOT instead of installed
# (scripts/build-static.sh does that where apt cannot install them beside
# the host's own): searched before the system, pkg-config included (set at
# the end: a try_compile reads the toolchain file again, and with it the
# toolchain's pkg-config setting).
set(ZARIX_DEPS_ROOT "" CACHE PATH
  "Root holding unpacked -dev packages of the target architecture")
if(ZARIX_DEPS_ROOT)
  list(PREPEND CMAKE_PREFIX_PATH "${ZARIX_DEPS_ROOT}/usr")
  # BEFORE puts each folder in front of those already listed, one after
  # the other: the multiarch folder, named last, ends up searched first, as
  # in the compiler's own list.
  include_directories(BEFORE SYSTEM
    "${ZARIX_DEPS_ROOT}/usr/include"
    "${ZARIX_DEPS_ROOT}/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

# Only static archives: find_library, FindOpenSSL and pkg_check_modules
# (RE2) then pick libNAME.a over libNAME.so.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# libcurl's version, read from its header, against the oldest zarix needs.
file(STRINGS "${ZARIX_STATIC_CURL}/include/curl/curlver.h" zarix_curl_version
  REGEX "^#define LIBCURL_VERSION \"[0-9.]+")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" zarix_curl_version
  "${zarix_curl_version}")
if(zarix_curl_version VERSION_LESS ZARIX_CURL_MIN_VERSION)
  message(FATAL_ERROR "libcurl ${zarix_curl_version} in ${ZARIX_STATIC_CURL} "
    "is older than ${ZARIX_CURL_MIN_VERSION}")
endif()

find_library(ZARIX_CARES_LIBRARY cares REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${ZARIX_STATIC_CURL}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ZARIX_STATIC_CURL}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES
    "OpenSSL::SSL;OpenSSL::Crypto;${ZARIX_CARES_LIBRARY};Threads::Threads")
# libcrypto's archive takes 64-bit atomics from libatomic on 32-bit MIPS
# (its .pc file says so in Libs.private); GCC ships libatomic everywhere.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES atomic)
message(STATUS "zarix: static libcurl ${zarix_curl_version} from ${ZARIX_STATIC_CURL}")

# libmicrohttpd: the archive and its one header. It needs nothing but the C
# library and its threads.
add_library(zarix::microhttpd STATIC IMPORTED)
set_target_properties(zarix::microhttpd PROPERTIES
  IMPORTED_LOCATION "${ZARIX_STATIC_MHD}/lib/libmicrohttpd.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ZARIX_STATIC_MHD}/include"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
# Its version for the configuration's log: the header writes 0.9.75 as
# 0x00097500, each part's decimal digits as hexadecimal ones.
file(STRINGS "${ZARIX_STATIC_MHD}/include/microhttpd.h" zarix_mhd_version
  REGEX "^#define MHD_VERSION 0x[0-9]+")
if(zarix_mhd_version MATCHES "0x([0-9][0-9])([0-9][0-9])([0-9][0-9])")
  math(EXPR zarix_mhd_major "${CMAKE_MATCH_1}")
  math(EXPR zarix_mhd_minor "${CMAKE_MATCH_2}")
  math(EXPR zarix_mhd_patch "${CMAKE_MATCH_3}")
  set(zarix_mhd_version "${zarix_mhd_major}.${zarix_mhd_minor}.${zarix_mhd_patch}")
endif()
message(STATUS "zarix: static libmicrohttpd ${zarix_mhd_version} from ${ZARIX_STATIC_MHD}")

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
set(CMAKE_REQUIRED_FLAGS -fPIE)
check_cxx_source_compiles("int main() { return 0; }" ZARIX_HAVE_STATIC_PIE)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_FLAGS)
if(ZARIX_HAVE_STATIC_PIE AND CMAKE_POSITION_INDEPENDENT_CODE)
  # What CMake adds to link a position-independent executable, last on
  # the command line, where a -pie would override an earlier -static-pie.
  set(CMAKE_CXX_LINK_OPTIONS_PIE -fPIE -static-pie)
else()
  # A plain static executable cannot be position-independent, and its code
  # need not be either: -fno-pie, where the compiler would make PIE code by
  # default (Debian's do), spares the indirections through the global
  # offset table, which on MIPS make the code markedly larger.
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  add_compile_options(-fno-pie)
  add_link_options(-no-pie -static)
endif()
add_link_options(-s)

# Size. Every function and every object goes into a section of its own
# (-ffunction-sections -fdata-sections; scripts/build-static.sh builds
# libcurl and libmicrohttpd so too), and the linker drops the sections that
# nothing reachable from the entry point refers to (--gc-sections): the
# parts of libcurl, OpenSSL, RE2, libstdc++ and glibc that zarix never
# calls, as far as their archives come in sections of their own (Debian's
# libstdc++ and glibc largely do, its OpenSSL does not; most of the saving,
# 0.46 MB on mipsel, is theirs). On MIPS this also drops .pdr, the
# procedure descriptors the assembler writes for debuggers (0.55 MB, never
# loaded); the step after the link below removes whatever .pdr is left,
# and .comment (the compilers' version strings).
# Which optimisation level the code gets is the build type's:
# scripts/build-static.sh picks MinSizeRel (-Os) for routers and Release
# (-O3) elsewhere. doc/BENCHMARKS.md has what each step saves.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(LINKER:--gc-sections)
# The step after the link: the top-level CMakeLists.txt calls this for the
# program once it has defined it.
function(zarix_static_remove_sections target)
  if(CMAKE_OBJCOPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_OBJCOPY}" --remove-section=.pdr
        --remove-section=.comment "$<TARGET_FILE:${target}>"
      VERBATIM)
  endif()
endfunction()

# Paths. The compiler writes the source and build folders' part of every
# file name it records (__FILE__, the debug information) as nothing, so
# that a name reads tests/process.h or generated/build_info.h rather than
# where the tree was checked out: the executable is then the same bytes in
# any folder. The build folder comes last, as GCC takes the last prefix
# that matches and the build folder may sit inside the source folder.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
  "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")

if(ZARIX_DEPS_ROOT)
  set(ENV{PKG_CONFIG_LIBDIR}
    "${ZARIX_DEPS_ROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZARIX_DEPS_ROOT}")
endif()
