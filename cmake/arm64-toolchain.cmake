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

set(ZARIX_MULTIARCH_TRIPLET aarch64-linux-gnu)
set(ZARIX_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
