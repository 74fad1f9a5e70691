# Cross-builds zarix for Debian's armhf architecture, 32-bit Arm with
# hardware floating point (ARMv7, EABI hard-float), on a 64-bit x86 Debian
# machine, with Debian's cross compiler (g++-arm-linux-gnueabihf) against
# Debian's armhf multiarch packages (libssl-dev:armhf, libre2-dev:armhf,
# ...):
#
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# The armhf libraries live beside the host's, in
# /usr/lib/arm-linux-gnueabihf, so the machine's own root is the system root
# and no find root path is set.
# Test programs run under qemu-arm (Debian package qemu-user), with the cross
# C library's folder as the emulated root (-L): gtest_discover_tests lists
# their cases through it. scripts/build-static.sh (self-contained builds)
# and scripts/check-package.sh --arch armhf (the .deb) install what is
# needed and build with this file.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -L /usr/arm-linux-gnueabihf)

set(ZARIX_MULTIARCH_TRIPLET arm-linux-gnueabihf)
set(ZARIX_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
