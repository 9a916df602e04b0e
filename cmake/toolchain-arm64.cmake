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

set(LIBLOGS_CROSS_TRIPLET aarch64-linux-gnu)
set(LIBLOGS_CROSS_QEMU qemu-aarch64-static qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-multiarch.cmake)
