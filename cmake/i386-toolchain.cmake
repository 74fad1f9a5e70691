# Builds 32-bit x86 (i386) binaries on a 64-bit x86 Debian machine, against
# Debian's i386 multiarch packages (libcurl4-openssl-dev:i386,
# libre2-dev:i386, ...) with Debian's cross compiler for i386
# (g++-i686-linux-gnu). Not the host's multilib compiler (g++-multilib):
# Debian's multilib packages cannot be installed beside the cross compilers
# of the other architectures (scripts/build-static.sh), and the cross
# compiler can.
#
#   cmake -S . -B build-i386 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake
#
# The machine's own root is the i386 system root: the i386 libraries live
# beside the amd64 ones, in /usr/lib/i386-linux-gnu, so no find root path is
# set.
#
# An x86-64 kernel usually runs i386 programs itself. Where it does not (a
# kernel without IA-32 emulation, some virtual machines), name an emulator
# for the test programs: -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/bin/qemu-i386
# (Debian package qemu-user); the tests are then discovered and run through
# it. scripts/test-32bit.sh installs what is needed, finds out which case
# applies and builds with this file.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(ZARIX_MULTIARCH_TRIPLET i386-linux-gnu)
set(ZARIX_DEB_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
