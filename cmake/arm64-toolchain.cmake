# Cross-builds zarix for Debian's arm64 architecture, 64-bit Arm (AArch64),
# on a 64-bit x86 Debian machine, with Debian's cross compiler
# (g++-aarch64-linux-gnu) against Debian's arm64 multiarch packages
# (libssl-dev:arm64, libre2-dev:arm64, ...):
#
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-toolchain.cmake
#
# The arm64 libraries live beside the host's, in /usr/lib/aarch64-linux-gnu, so
# the machine's own root is the system root and no find root path is set.
# Test programs run under qemu-aarch64 (Debian package qemu-user), with the cross
# C library's folder as the emulated root (-L): gtest_discover_tests lists
# their cases through it. scripts/build-static.sh (self-contained builds)
# and scripts/check-package.sh --arch arm64 (the .deb) install what is
# needed and build with this file.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L /usr/aarch64-linux-gnu)

# find_library, find_path and find_package look in the arm64 multiarch
# directories (/usr/lib/aarch64-linux-gnu, its cmake/ folder) and never in the
# x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake
  /lib/x86_64-linux-gnu
  /usr/lib64
  /lib64)

# pkg-config (used for RE2) reads the arm64 .pc files, never the amd64 ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# A Debian package made from this build is for arm64.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64 CACHE STRING
  "Debian architecture of the package")
