#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up what a target needs on Debian 12 and runs it:
#   ./setup.sh demo       builds and runs the demo
#   ./setup.sh test       builds and runs the test suite (normal, sanitizer and Qt 6 builds)
#   ./setup.sh test-qt6   builds and runs the test suite with Qt 6 only
#   ./setup.sh bench      builds and runs the benchmark
#   ./setup.sh test-arm   cross-builds for 32-bit ARM and runs the tests under qemu
#   ./setup.sh test-arm64 the same for 64-bit ARM (aarch64)
#   ./setup.sh deb        builds the Debian packages and a consumer against them
# As root it installs missing Debian packages with apt-get; otherwise it names them.
set -euo pipefail
cd "$(dirname "$0")"
target="${1:-}"
case "$target" in
  demo|test|bench) scripts/deps.sh "$target" ;;
  test-arm) scripts/deps.sh arm ;;
  test-arm64) scripts/deps.sh arm64 ;;
  deb) scripts/deps.sh deb ;;
  test-qt6) scripts/deps.sh qt6 ;;
  *) echo "usage: $0 demo|test|bench|test-arm|test-arm64|test-qt6|deb" >&2; exit 2 ;;
esac
shift
exec make "$target" "$@"
