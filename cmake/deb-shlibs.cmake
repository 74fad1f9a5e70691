# A CPack pre-build script (CPACK_PRE_BUILD_SCRIPTS): runs after CPack has
# installed the files into its staging tree and before the generator makes
# the package. For the Debian package it writes debian/shlibs.local into the
# staging tree, where CPack runs dpkg-shlibdeps and removes the directory
# afterwards.
#
# dpkg-shlibdeps takes a library's minimum version from the symbols the
# program links. libcurl's options are values passed to curl_easy_setopt,
# not symbols, so on its own it asks for the version that brought
# curl_easy_setopt's symbol (7.16.2), and an older libcurl than zarix needs
# would be accepted by apt and then refuse the options at every exchange.
# shlibs.local overrides that for each of Debian's libcurl flavours with
# CPACK_ZARIX_CURL_MIN_VERSION, the version the build also requires.

if(CPACK_GENERATOR STREQUAL "DEB")
  set(version "${CPACK_ZARIX_CURL_MIN_VERSION}")
  file(MAKE_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}/debian")
  file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local"
    "libcurl 4 libcurl4 (>= ${version})\n"
    "libcurl-gnutls 4 libcurl3-gnutls (>= ${version})\n"
    "libcurl-nss 4 libcurl3-nss (>= ${version})\n")
endif()
