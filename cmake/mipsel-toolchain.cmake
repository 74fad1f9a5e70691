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

set(ZARIX_MULTIARCH_TRIPLET mipsel-linux-gnu)
set(ZARIX_DEB_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
