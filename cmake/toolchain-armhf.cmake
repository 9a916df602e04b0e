# Cross build for 32-bit ARM (armhf) on Debian: arm-linux-gnueabihf-g++ (g++-arm-linux-gnueabihf)
# against the multiarch armhf Qt (qtbase5-dev:armhf, after dpkg --add-architecture armhf).
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Tests run under qemu-user (qemu-user-static) through CTest.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# NEON, as the Android NDK turns it on for armeabi-v7a (Debian's armhf baseline
# has it off), so the tests run the library's NEON code. qemu-user emulates it.
set(CMAKE_C_FLAGS_INIT "-mfpu=neon")
set(CMAKE_CXX_FLAGS_INIT "-mfpu=neon")

# Multiarch layout: armhf libraries and CMake packages sit beside the host's
# under /usr/lib/arm-linux-gnueabihf; this makes find_package and find_library
# look there and not in the host's /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# moc and rcc: Debian's armhf Qt5 packages point Qt5::moc and Qt5::rcc at
# /usr/lib/qt5/bin, which qtbase5-dev-tools (Multi-Arch: foreign) fills with
# host executables, so AUTOMOC and AUTORCC run the host's tools.

# "-L /" makes qemu load the armhf dynamic loader and libraries of the
# multiarch installation (libc6:armhf and the Qt libraries).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(LIBLOGS_QEMU_ARM NAMES qemu-arm-static qemu-arm)
  if(LIBLOGS_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${LIBLOGS_QEMU_ARM};-L;/" CACHE STRING
        "Runs the armhf test executables on this machine")
  endif()
endif()
