#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks the Android build files of Debian's Qt source packages (qtbase 5.15,
# qt6-base) for the Android recipe check (tests/package/android/): Qt's
# multi-ABI CMake and qmake logic, androiddeployqt's source and the manifest
# template. `apt-get source --download-only`, then only those files out of the
# upstream tarballs; nothing is built or installed. A deb-src twin of the
# configured Debian archive entry is added first when apt has none (as root).
# Usage: scripts/fetch-qt-android.sh [folder]   (default: build-deps/qt-android)
# Exits 0 when the folder holds the files, 1 otherwise (the check then skips).
set -euo pipefail
cd "$(dirname "$0")/.."
folder="${1:-build-deps/qt-android}"
[ -f "$folder/complete" ] && exit 0

fail() { echo "liblogs: $*: the android_recipe test will be skipped" >&2; exit 1; }
command -v apt-get >/dev/null && command -v tar >/dev/null || fail "no apt-get here"

has_sources() { apt-cache showsrc qtbase-opensource-src 2>/dev/null | grep -q '^Package: qtbase-opensource-src'; }
if ! has_sources; then
  [ "$(id -u)" -eq 0 ] || fail "apt knows no deb-src entry (as root this script adds one)"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # deb822: the same entries with Types: deb-src, in a file of our own.
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/liblogs-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list > /etc/apt/sources.list.d/liblogs-src.list
  fi
  apt-get update -qq >/dev/null 2>&1 || fail "apt-get update failed"
  has_sources || fail "Debian's source packages cannot be reached"
fi

qt5_files=(
  src/corelib/Qt5AndroidSupport.cmake src/corelib/Qt5CoreConfigExtras.cmake.in src/corelib/corelib.pro
  'mkspecs/android-clang/*' 'mkspecs/common/*' 'mkspecs/features/*'
  src/tools/androiddeployqt/main.cpp src/android/templates/AndroidManifest.xml)
qt6_files=(
  src/corelib/Qt6AndroidMacros.cmake src/corelib/Qt6CoreConfigExtras.cmake.in src/corelib/CMakeLists.txt
  cmake/qt.toolchain.cmake.in cmake/QtToolchainHelpers.cmake cmake/QtPlatformAndroid.cmake
  src/tools/androiddeployqt/main.cpp src/android/templates/AndroidManifest.xml)

download="$folder/download"
rm -rf "$folder" && mkdir -p "$download" "$folder/qt5" "$folder/qt6"
(cd "$download" && apt-get source --download-only -qq qtbase-opensource-src qt6-base >log 2>&1) ||
  fail "apt-get source qtbase-opensource-src qt6-base failed ($(tail -1 "$download/log"))"

# unpack NAME FOLDER FILE...: the files out of NAME's upstream tarball, and a
# note of those that Debian's patches change (the check then fails: the files
# would not be what Debian's Qt is built from). qmake's general features and
# common mkspecs are left out of the note: Debian patches two of them
# (qt_functions.prf, qt_docs.prf), for other platforms and the docs.
unpack() {
  local name="$1" to="$2" orig debian
  shift 2
  orig=$(ls "$download/${name}"_*.orig.tar.xz) debian=$(ls "$download/${name}"_*.debian.tar.xz)
  tar xJf "$orig" -C "$to" --strip-components=1 --wildcards "${@/#/qtbase-everywhere-src-*/}"
  tar xJf "$debian" -C "$download" debian/patches
  for f in "$@"; do
    grep -h '^+++ ' "$download"/debian/patches/* | sed 's|^+++ [^/]*/||; s|[[:space:]].*||' |
      grep -x "${f//\*/.*}" || true
  done | sort -u | grep -v -e '^mkspecs/common/' -e '^mkspecs/features/[^/]*$' >>"$folder/patched-by-debian" || true
  rm -rf "$download/debian"
  basename "$(ls "$download/${name}"_*.dsc)" .dsc >>"$folder/versions"
}
: >"$folder/patched-by-debian"
unpack qtbase-opensource-src "$folder/qt5" "${qt5_files[@]}"
unpack qt6-base "$folder/qt6" "${qt6_files[@]}"
rm -rf "$download"
touch "$folder/complete"
echo "liblogs: Qt's Android build files unpacked in $folder ($(tr '\n' ' ' <"$folder/versions"))"
