#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a copy of the source in <folder> (default
# build-deb), runs lintian on them, and as root installs them and builds and
# runs a consumer against the installed packages; they are removed again at the end.
# Usage: scripts/build-deb.sh [folder] [jobs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:-build-deb}" && cd "${1:-build-deb}" && pwd)"
jobs="${2:-$(nproc)}"
version="$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)"
src="$out/liblogs-$version"

# The source as it is now: tracked and new files, no build folders.
rm -rf "$out"/*
mkdir -p "$src"
(cd "$root" && git ls-files --cached --others --exclude-standard -z | xargs -0 cp --parents -t "$src" 2>/dev/null) \
  || (cd "$root" && tar --exclude='./build*' --exclude=./.git -cf - . | tar -C "$src" -xf -)

(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b)
ls "$out"/*.deb

echo "liblogs: lintian"
lintian --tag-display-limit 0 --info "$out"/liblogs_"${version}"_*.changes || true

if [ "$(id -u)" -ne 0 ]; then
  echo "liblogs: not root: the packages were built, not installed and tried" >&2
  exit 0
fi
debs=("$out"/liblogs2_*.deb "$out"/liblogs-dev_*.deb "$out"/liblogs-qt6-2_*.deb "$out"/liblogs-qt6-dev_*.deb)
cleanup() { dpkg -r liblogs-dev liblogs2 liblogs-qt6-dev liblogs-qt6-2 >/dev/null 2>&1 || true; }
trap cleanup EXIT
dpkg -i "${debs[@]}"
# The package consumer against /usr only, with both packages installed.
check() { # package qt-major program
  local output
  output="$("$3")"
  [ "$output" = "consumer 1.0.23" ] || { echo "unexpected $1 consumer output: $output" >&2; exit 1; }
}
for package in liblogs liblogs-qt6; do
  major=5; [ "$package" = liblogs-qt6 ] && major=6
  consumer="$out/consumer-$package"
  cmake -S "$root/tests/package" -B "$consumer" -DLIBLOGS_PACKAGE=$package \
    -DCMAKE_CXX_FLAGS=-DLIBLOGS_CONSUMER_QT_MAJOR=$major >/dev/null
  cmake --build "$consumer" >/dev/null
  check $package $major "$consumer/consumer"
  # shellcheck disable=SC2046
  g++ -std=c++17 -fPIC -DLIBLOGS_CONSUMER_QT_MAJOR=$major "$root/tests/package/consumer.cpp" \
    -o "$out/pc-consumer-$package" $(pkg-config --cflags --libs $package)
  check $package $major "$out/pc-consumer-$package"
done
echo "liblogs: the installed packages built and ran the consumers (CMake and pkg-config, Qt 5 and Qt 6)"
