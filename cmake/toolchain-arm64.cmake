# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM (arm64, aarch64) on Debian: aarch64-linux-gnu-g++ (g++-aarch64-linux-gnu)
# against the multiarch arm64 Qt (qtbase5-dev:arm64, after dpkg --add-architecture arm64).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
#
# Tests run under qemu-user (qemu-user-static) through CTest. AArch64 always has
# NEON (Android's arm64-v8a too), so no flag is needed for the library's NEON code.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch layout, as in toolchain-armhf.cmake: arm64 libraries and CMake
# packages under /usr/lib/aarch64-linux-gnu, the host's moc and rcc.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# "-L /" makes qemu load the arm64 dynamic loader and libraries of the
# multiarch installation.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(LIBLOGS_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(LIBLOGS_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${LIBLOGS_QEMU_AARCH64};-L;/" CACHE STRING
        "Runs the arm64 test executables on this machine")
  endif()
endif()
