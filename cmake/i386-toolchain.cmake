# Builds 32-bit x86 (i386) binaries on a 64-bit x86 Debian machine, against
# Debian's i386 multiarch packages (libcurl4-openssl-dev:i386,
# libre2-dev:i386, ...) with the host's multilib compiler (g++-multilib):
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

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# find_library, find_path and find_package look in the i386 multiarch
# directories (/usr/lib/i386-linux-gnu, its cmake/ folder) and never in the
# x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake
  /lib/x86_64-linux-gnu
  /usr/lib64
  /lib64)

# pkg-config (used for RE2) reads the i386 .pc files, never the amd64 ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# A Debian package made from this build is for i386.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386 CACHE STRING
  "Debian architecture of the package")
