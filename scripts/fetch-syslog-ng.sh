#!/usr/bin/env bash
# Unpacks Debian's syslog-ng into a scratch folder for the tests (tests/tst_syslogng.cpp),
# without installing it: syslog-ng-core conflicts with rsyslog, which the tests need too.
# Fetches syslog-ng-core and those of its libraries that are not installed, with
# `apt-get download`, and unpacks them with `dpkg -x`. Nothing is installed or committed.
# Usage: scripts/fetch-syslog-ng.sh [folder]   (default: build-deps/syslog-ng)
# Exits 0 when the folder holds a runnable syslog-ng, 1 otherwise (the test then skips).
set -euo pipefail
cd "$(dirname "$0")/.."
folder="${1:-build-deps/syslog-ng}"
program="$folder/root/usr/sbin/syslog-ng"
[ -x "$program" ] && exit 0

command -v apt-get >/dev/null && command -v dpkg >/dev/null || {
  echo "liblogs: no apt-get/dpkg here: the syslog-ng test will be skipped" >&2; exit 1; }

depends() {
  apt-cache depends --important syslog-ng-core 2>/dev/null \
    | sed -n 's/^ *|\{0,1\}Depends: \([a-z0-9][a-z0-9.+-]*\)$/\1/p' | sort -u
}
packages="syslog-ng-core"
for p in $(depends); do
  case "$p" in lsb-base|sysvinit-utils|libc6) continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || packages="$packages $p"
done

mkdir -p "$folder/debs"
fetch() { (cd "$folder/debs" && apt-get download -qq $packages >/dev/null 2>&1); }
if ! fetch; then
  # A fresh machine may have no package lists yet.
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq >/dev/null 2>&1 || true; fi
  fetch || { echo "liblogs: apt-get download $packages failed: the syslog-ng test will be skipped" >&2; exit 1; }
fi
rm -rf "$folder/root"
for deb in "$folder"/debs/*.deb; do dpkg -x "$deb" "$folder/root"; done
rm -rf "$folder/debs"
[ -x "$program" ] || { echo "liblogs: no syslog-ng in the unpacked packages" >&2; exit 1; }
echo "liblogs: syslog-ng unpacked in $folder ($packages)"
