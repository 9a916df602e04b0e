#!/usr/bin/env bash
# Unpacks Debian's Exim (exim4-daemon-heavy) into a scratch folder for the mail
# interoperability test (tests/tst_smtpinterop.cpp), without installing it:
# Exim and Postfix exclude each other as packages, and the test needs both.
# Fetches exim4-daemon-heavy and those of its libraries that are not installed,
# with `apt-get download`, and unpacks them with `dpkg -x`. Nothing is installed
# or committed.
# Usage: scripts/fetch-exim.sh [folder]   (default: build-deps/exim)
# Exits 0 when the folder holds a runnable Exim, 1 otherwise (the test then skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
folder="${1:-build-deps/exim}"
program="$folder/root/usr/sbin/exim4"
[ -x "$program" ] && exit 0

command -v apt-get >/dev/null && command -v dpkg >/dev/null || {
  echo "liblogs: no apt-get/dpkg here: the Exim test will be skipped" >&2; exit 1; }

depends() {
  apt-cache depends --important exim4-daemon-heavy 2>/dev/null \
    | sed -n 's/^ *|\{0,1\}Depends: \([a-z0-9][a-z0-9.+-]*\)$/\1/p' | sort -u
}
packages="exim4-daemon-heavy"
for p in $(depends); do
  case "$p" in exim4-base|debconf|libc6) continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || packages="$packages $p"
done

mkdir -p "$folder/debs"
fetch() { (cd "$folder/debs" && apt-get download -qq $packages >/dev/null 2>&1); }
if ! fetch; then
  # A fresh machine may have no package lists yet.
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq >/dev/null 2>&1 || true; fi
  fetch || { echo "liblogs: apt-get download $packages failed: the Exim test will be skipped" >&2; exit 1; }
fi
rm -rf "$folder/root"
for deb in "$folder"/debs/*.deb; do dpkg -x "$deb" "$folder/root"; done
rm -rf "$folder/debs"
[ -x "$program" ] || { echo "liblogs: no exim4 in the unpacked packages" >&2; exit 1; }
echo "liblogs: Exim unpacked in $folder ($packages)"
