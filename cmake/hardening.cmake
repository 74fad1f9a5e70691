# Hardening flags for every target built after this file is included: the
# protections distributions build their packages with (Debian's
# dpkg-buildflags with hardening=+all, OpenBSD's compiler defaults), spelt
# portably so that a plain `cmake` build gets them too:
#
#   -fstack-protector-strong     a canary in every function with a local
#                                array or whose address escapes; an overwrite
#                                ends the program in __stack_chk_fail
#   -fstack-clash-protection     stack growth probed page by page, where the
#                                compiler has it
#   -fcf-protection              x86 control-flow protection, where the
#                                compiler and target have it
#   -D_FORTIFY_SOURCE=2          glibc's checked string and memory functions
#                                (the *_chk symbols), in optimised builds only:
#                                without optimisation it does nothing and
#                                glibc warns
#   PIE                          a position-independent executable, so ASLR
#                                moves the program's own code too
#   -z relro -z now              full RELRO: every symbol bound at start and
#                                the relocation tables made read-only after
#
# Each flag is tried first and left out where the toolchain lacks it. The
# caller includes this file only for ordinary builds: the sanitizer and fuzz
# builds replace the checked libc functions with their own instrumentation.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# Position-independent code for every target, and -pie when linking
# executables (policy CMP0083, new since CMake 3.14).
check_pie_supported(OUTPUT_VARIABLE zarix_pie_output LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
else()
  message(WARNING "zarix: the linker cannot make a position-independent executable")
endif()

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "ZARIX_HAVE${flag}" have_flag)
  check_cxx_compiler_flag(${flag} ${have_flag})
  if(${have_flag})
    add_compile_options(${flag})
  endif()
endforeach()

# Some compilers (Ubuntu's GCC, for one) define _FORTIFY_SOURCE themselves
# when optimising; defining it again with another level would be a
# redefinition warning, an error under -Werror. It is added only where the
# compiler leaves it undefined.
set(CMAKE_REQUIRED_FLAGS -O2)
check_cxx_source_compiles([[
#include <cstring>
#ifdef _FORTIFY_SOURCE
#error _FORTIFY_SOURCE is predefined
#endif
int main() { return 0; }
]] ZARIX_FORTIFY_NOT_PREDEFINED)
unset(CMAKE_REQUIRED_FLAGS)
if(ZARIX_FORTIFY_NOT_PREDEFINED)
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")
endif()

check_linker_flag(CXX "LINKER:-z,relro" ZARIX_HAVE_RELRO)
check_linker_flag(CXX "LINKER:-z,now" ZARIX_HAVE_BIND_NOW)
if(ZARIX_HAVE_RELRO AND ZARIX_HAVE_BIND_NOW)
  add_link_options("LINKER:-z,relro" "LINKER:-z,now")
endif()
