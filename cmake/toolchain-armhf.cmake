# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM (armhf) on Debian: arm-linux-gnueabihf-g++ (g++-arm-linux-gnueabihf)
# against the multiarch armhf Qt (qtbase5-dev:armhf, after dpkg --add-architecture armhf).
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Tests run under qemu-user (qemu-user-static) through CTest.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

# NEON, as the Android NDK turns it on for armeabi-v7a (Debian's armhf baseline
# has it off), so the tests run the library's NEON code. qemu-user emulates it.
set(CMAKE_C_FLAGS_INIT "-mfpu=neon")
set(CMAKE_CXX_FLAGS_INIT "-mfpu=neon")

set(LIBLOGS_CROSS_TRIPLET arm-linux-gnueabihf)
set(LIBLOGS_CROSS_QEMU qemu-arm-static qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-multiarch.cmake)
