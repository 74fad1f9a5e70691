# Cross-builds zarix for Debian's mipsel architecture, 32-bit
# little-endian MIPS (MIPS32 release 2, o32, hard-float), on a 64-bit x86
# Debian machine, with Debian's cross compiler (g++-mipsel-linux-gnu)
# against Debian's mipsel -dev packages (libssl-dev:mipsel,
# libre2-dev:mipsel, ...):
#
#   cmake -S . -B build-mipsel -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-toolchain.cmake
#
# Installed through multiarch, the mipsel libraries live beside the host's,
# in /usr/lib/mipsel-linux-gnu, so the machine's own root is the system root
# and no find root path is set. Where apt cannot install them (Debian's
# security archive has no mipsel, so they cannot match the host's updated
# libraries), scripts/build-static.sh unpacks them into a folder of its
# build tree and names it with -DZARIX_DEPS_ROOT (cmake/static.cmake).
# Test programs run under qemu-mipsel (Debian package qemu-user), with the cross
# C library's folder as the emulated root (-L): gtest_discover_tests lists
# their cases through it. scripts/build-static.sh (the self-contained
# build; no .deb is made for mipsel) gets what is needed and builds with
# this file.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-mipsel -L /usr/mipsel-linux-gnu)

# find_library, find_path and find_package look in the mipsel multiarch
# directories (/usr/lib/mipsel-linux-gnu, its cmake/ folder) and never in the
# x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake
  /lib/x86_64-linux-gnu
  /usr/lib64
  /lib64)

# pkg-config (used for RE2) reads the mipsel .pc files, never the amd64 ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/mipsel-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# A Debian package made from this build is for mipsel.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE mipsel CACHE STRING
  "Debian architecture of the package")
