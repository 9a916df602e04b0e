#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The first step of the Android recipe (docs/android.md): builds liblogs for
# each ABI with the NDK and Qt for Android and installs it into <prefix>/<abi>,
# one prefix per ABI (two ABIs' CMake packages would overwrite each other in
# one), as the app skeletons beside this script expect. Needs ANDROID_NDK_ROOT
# and, per ABI, the Qt for Android prefix:
#   Qt 5.15 (one kit for all ABIs):  QT_ANDROID=~/Qt/5.15.2/android
#   Qt 6 (one kit per ABI):          QT_ANDROID_armeabi_v7a=~/Qt/6.5.3/android_armv7
#                                    QT_ANDROID_arm64_v8a=~/Qt/6.5.3/android_arm64_v8a
#                                    QT_HOST_PATH=~/Qt/6.5.3/gcc_64
# Usage: examples/android/build-liblogs.sh 5|6 <prefix> [abi...]
# (default ABIs: armeabi-v7a arm64-v8a)
set -euo pipefail
qt_major="${1:?Qt major version: 5 or 6}"
prefix="${2:?install prefix}"
shift 2
abis=("$@")
[ ${#abis[@]} -gt 0 ] || abis=(armeabi-v7a arm64-v8a)
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
: "${ANDROID_NDK_ROOT:?set ANDROID_NDK_ROOT}"

for abi in "${abis[@]}"; do
  if [ "$qt_major" = 5 ]; then
    # The NDK's toolchain, Qt 5.15's one kit for every ABI as the find root.
    qt="${QT_ANDROID:?set QT_ANDROID to the Qt 5.15 for Android prefix}"
    kit=(-DCMAKE_TOOLCHAIN_FILE="$ANDROID_NDK_ROOT/build/cmake/android.toolchain.cmake"
         -DANDROID_ABI="$abi" -DANDROID_STL=c++_shared
         -DCMAKE_FIND_ROOT_PATH="$qt" -DCMAKE_PREFIX_PATH="$qt")
  else
    # The kit's own toolchain file (what qt-cmake passes): it names its ABI
    # and loads the NDK's from ANDROID_NDK_ROOT.
    var="QT_ANDROID_${abi//-/_}"
    qt="${!var:?set $var to the Qt 6 for Android prefix of $abi}"
    kit=(-DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" -DANDROID_NDK_ROOT="$ANDROID_NDK_ROOT"
         -DLIBLOGS_QT_MAJOR=6 "-DQT_HOST_PATH=${QT_HOST_PATH:?set QT_HOST_PATH}")
  fi
  build="build-android-qt$qt_major-$abi"
  cmake -S "$source_dir" -B "$build" -G Ninja "${kit[@]}" -DANDROID_PLATFORM=android-23 \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  cmake --build "$build"
  cmake --install "$build" --prefix "$prefix/$abi"
done
ls "$prefix"/*/lib/liblogs*.so   # Qt 5.15: liblogs_<abi>.so; Qt 6: liblogs-qt6.so
