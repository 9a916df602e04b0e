#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks a Debian package and those of its libraries that are not installed
# into a scratch folder, without installing anything: `apt-get download`, then
# `dpkg -x`. Used by fetch-syslog-ng.sh and fetch-exim.sh. Nothing is committed.
# Usage: scripts/unpack-debs.sh PACKAGE FOLDER PROGRAM TEST [SKIPPED-DEPENDENCY ...]
#   PROGRAM: the file under FOLDER/root that must be there afterwards;
#   TEST: the test that skips without it (for the messages).
# Exits 0 when FOLDER/root/PROGRAM is executable, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
main="$1" folder="$2" program="$2/root/$3" test="$4"
shift 4
[ -x "$program" ] && exit 0

command -v apt-get >/dev/null && command -v dpkg >/dev/null || {
  echo "liblogs: no apt-get/dpkg here: the $test test will be skipped" >&2; exit 1; }

depends() {
  apt-cache depends --important "$main" 2>/dev/null \
    | sed -n 's/^ *|\{0,1\}Depends: \([a-z0-9][a-z0-9.+-]*\)$/\1/p' | sort -u
}
packages="$main"
for p in $(depends); do
  case " libc6 $* " in *" $p "*) continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || packages="$packages $p"
done

mkdir -p "$folder/debs"
fetch() { (cd "$folder/debs" && apt-get download -qq $packages >/dev/null 2>&1); }
if ! fetch; then
  # A fresh machine may have no package lists yet.
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq >/dev/null 2>&1 || true; fi
  fetch || { echo "liblogs: apt-get download $packages failed: the $test test will be skipped" >&2; exit 1; }
fi
rm -rf "$folder/root"
for deb in "$folder"/debs/*.deb; do dpkg -x "$deb" "$folder/root"; done
rm -rf "$folder/debs"
[ -x "$program" ] || { echo "liblogs: no $3 in the unpacked packages" >&2; exit 1; }
echo "liblogs: $main unpacked in $folder ($packages)"
