# Cross build for 64-bit ARM Linux on an x86-64 Debian machine:
#
#   cmake -S . -B build/aarch64/cxx --toolchain cmake/toolchains/aarch64-linux-gnu.cmake ...
#
# The compilers are Debian's crossbuild-essential-arm64 (aarch64-linux-gnu-gcc
# and -g++, with the arm64 C and C++ libraries under /usr/aarch64-linux-gnu).
# The arm64 development packages the build links or includes (nanopb's
# runtime, GoogleTest, Python 3.13's headers) are the ones scripts/aarch64-deps
# unpacks into build/aarch64/deps; KAVRO_AARCH64_DEPS names another folder.
# Programs (the nanopb generator and the Python that runs it) and the
# pybind11 headers come from this machine.
#
# The C++ tests list themselves when ctest runs (not when they are built), so
# the build needs no emulator; CMAKE_CROSSCOMPILING_EMULATOR says how ctest
# runs them: by default qemu-aarch64 over the cross toolchain's libraries
# where it is installed (tests/wheel/run runs them in a Debian 13 arm64 root
# instead).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT DEFINED KAVRO_AARCH64_DEPS)
  if(DEFINED ENV{KAVRO_AARCH64_DEPS})
    set(KAVRO_AARCH64_DEPS "$ENV{KAVRO_AARCH64_DEPS}")
  else()
    get_filename_component(KAVRO_AARCH64_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build/aarch64/deps"
                           ABSOLUTE)
  endif()
endif()
set(KAVRO_AARCH64_DEPS "${KAVRO_AARCH64_DEPS}" CACHE PATH
    "arm64 development packages unpacked by scripts/aarch64-deps")
# try_compile projects read the toolchain file again and need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVRO_AARCH64_DEPS)

set(CMAKE_FIND_ROOT_PATH "${KAVRO_AARCH64_DEPS}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages of the target first (nanopb, GTest); pybind11's, which is only
# headers, from this machine's Python environment.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The extension is built against the target's Python headers and named with
# its suffix, not this machine's (the interpreter found is this machine's,
# which only runs the nanopb generator).
set(Python_INCLUDE_DIR "${KAVRO_AARCH64_DEPS}/usr/include/python3.13" CACHE PATH "")
# Debian's pyconfig.h includes the one of its architecture from there.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${KAVRO_AARCH64_DEPS}/usr/include")
set(Python_SOABI "cpython-313-aarch64-linux-gnu" CACHE STRING "")

set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KAVRO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(KAVRO_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${KAVRO_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
  endif()
endif()
