# Cross-builds zarix for 32-bit big-endian MIPS (Debian's name mips: MIPS32
# release 2, o32, hard-float; the routers OpenWrt calls mips_24kc) on a
# 64-bit x86 Debian machine, with Debian's cross compiler
# (g++-mips-linux-gnu, which brings its own C library):
#
#   cmake -S . -B build-static-mips -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mips-toolchain.cmake \
#     -DZARIX_DEPS_ROOT=build-static-mips/deps ...
#
# Debian 12's archive has no mips architecture, so there are no -dev
# packages to install: scripts/build-deps.sh builds the libraries zarix
# links (OpenSSL, RE2, c-ares, GoogleTest, ...) from Debian's source
# packages into build-static-mips/deps/, in the layout of the -dev packages
# (usr/include, usr/lib/mips-linux-gnu), and the build names that folder
# with -DZARIX_DEPS_ROOT (cmake/static.cmake). The same file configures
# those libraries' own CMake builds.
# Test programs run under qemu-mips (Debian package qemu-user), with the
# cross C library's folder as the emulated root (-L): gtest_discover_tests
# lists their cases through it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-mips -L /usr/mips-linux-gnu)

set(ZARIX_MULTIARCH_TRIPLET mips-linux-gnu)
set(ZARIX_DEB_ARCH mips)
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
