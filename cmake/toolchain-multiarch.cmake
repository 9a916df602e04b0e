# SPDX-License-Identifier: MIT
# What the ARM toolchain files share: Debian's multiarch layout and qemu-user.
# They set LIBLOGS_CROSS_TRIPLET (arm-linux-gnueabihf, aarch64-linux-gnu) and
# LIBLOGS_CROSS_QEMU (the emulator's names) and include this file.

set(CMAKE_C_COMPILER ${LIBLOGS_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LIBLOGS_CROSS_TRIPLET}-g++)

# Multiarch layout: the target's libraries and CMake packages sit beside the
# host's under /usr/lib/<triplet>; this makes find_package and find_library
# look there and not in the host's /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${LIBLOGS_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# moc and rcc: Debian's foreign Qt5 packages point Qt5::moc and Qt5::rcc at
# /usr/lib/qt5/bin, which qtbase5-dev-tools (Multi-Arch: foreign) fills with
# host executables, so AUTOMOC and AUTORCC run the host's tools.

# "-L /" makes qemu load the target's dynamic loader and libraries of the
# multiarch installation (libc6 and the Qt libraries of that architecture).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(LIBLOGS_QEMU NAMES ${LIBLOGS_CROSS_QEMU})
  if(LIBLOGS_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${LIBLOGS_QEMU};-L;/" CACHE STRING
        "Runs the cross-built test executables on this machine")
  endif()
endif()
