# What every toolchain file of a Debian multiarch build shares: searching
# the target's multiarch directories only, and naming the .deb's
# architecture. The including toolchain file sets ZARIX_MULTIARCH_TRIPLET
# (the GNU triplet, as in /usr/lib/TRIPLET) and ZARIX_DEB_ARCH (Debian's
# name of the architecture) first.
#
# The target's libraries live beside the host's, in /usr/lib/TRIPLET, so
# the machine's own root is the system root and no find root path is set.

# find_library, find_path and find_package look in the target's multiarch
# directories (/usr/lib/TRIPLET, its cmake/ folder) and never in the x86_64
# ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZARIX_MULTIARCH_TRIPLET})
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake
  /lib/x86_64-linux-gnu
  /usr/lib64
  /lib64)

# pkg-config (used for RE2) reads the target's .pc files, never the amd64
# ones.
set(ENV{PKG_CONFIG_LIBDIR}
  "/usr/lib/${ZARIX_MULTIARCH_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# A Debian package made from this build is for the target.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZARIX_DEB_ARCH} CACHE STRING
  "Debian architecture of the package")
