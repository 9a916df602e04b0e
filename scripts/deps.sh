#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian 12 packages a make target needs, or says which are missing.
# Usage: scripts/deps.sh demo|test|qt6|bench|arm|logcat|arm-logcat|arm64|arm64-logcat|abi|docs|deb
set -euo pipefail

base="cmake make g++ pkg-config qtbase5-dev tzdata"
# The ABI check, the API reference, and the qmake routes of the package test.
checks="abigail-tools clang-format doxygen git qmake6 qt6-base-dev-tools"
# The upload's peers: nginx with WebDAV, the aiohttp form receiver, curl beside them.
upload="nginx-light libnginx-mod-http-dav-ext python3-aiohttp curl"
case "${1:-}" in
  demo)  packages="$base python3-aiosmtpd" ;;
  test)  packages="$base python3-aiosmtpd openssl rsyslog rsyslog-openssl android-liblog-dev qt6-base-dev $checks postfix dovecot-core ninja-build dpkg-dev xz-utils $upload" ;;
  qt6)   packages="$base python3-aiosmtpd openssl rsyslog rsyslog-openssl qt6-base-dev $checks postfix dovecot-core $upload" ;;
  logcat) packages="$base android-liblog-dev" ;;
  bench) packages="$base libbenchmark-dev libspdlog-dev python3-matplotlib" ;;
  arm)   packages="$base g++-arm-linux-gnueabihf qemu-user-static qtbase5-dev:armhf python3-aiosmtpd openssl rsyslog rsyslog-openssl android-liblog-dev:armhf" ;;
  arm-logcat) packages="$base g++-arm-linux-gnueabihf qemu-user-static qtbase5-dev:armhf android-liblog-dev:armhf" ;;
  arm64) packages="$base g++-aarch64-linux-gnu qemu-user-static qtbase5-dev:arm64 python3-aiosmtpd openssl rsyslog rsyslog-openssl android-liblog-dev:arm64" ;;
  arm64-logcat) packages="$base g++-aarch64-linux-gnu qemu-user-static qtbase5-dev:arm64 android-liblog-dev:arm64" ;;
  abi)   packages="$base qt6-base-dev abigail-tools" ;;
  docs)  packages="$base doxygen" ;;
  deb)   packages="$base qt6-base-dev debhelper dpkg-dev fakeroot lintian" ;;
  *) echo "usage: $0 demo|test|qt6|bench|arm|logcat|arm-logcat|arm64|arm64-logcat|abi|docs|deb" >&2; exit 2 ;;
esac

# Foreign architectures the packages need (armhf, arm64).
foreign=""
for a in armhf arm64; do
  case " $packages " in *":$a "*) foreign="$foreign $a" ;; esac
done

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# syslog-ng and Exim are unpacked beside the tests, never installed (they
# conflict with rsyslog and Postfix).
fetch_syslog_ng() {
  case "${1:-}" in test|arm|arm64) "$(dirname "$0")/fetch-syslog-ng.sh" || true ;; esac
  case "${1:-}" in test|qt6) "$(dirname "$0")/fetch-exim.sh" || true ;; esac
  # Qt's Android build files, for the Android recipe check (normal build).
  case "${1:-}" in test) "$(dirname "$0")/fetch-qt-android.sh" || true ;; esac
}
[ -z "$missing" ] && { fetch_syslog_ng "${1:-}"; exit 0; }

if [ "$(id -u)" -ne 0 ]; then
  echo "liblogs: missing Debian packages:$missing" >&2
  if [ -n "$foreign" ]; then
    echo "install them with:$(for a in $foreign; do printf ' sudo dpkg --add-architecture %s &&' "$a"; done) sudo apt-get update && sudo apt-get install$missing" >&2
  else
    echo "install them with: sudo apt-get update && sudo apt-get install$missing" >&2
  fi
  exit 1
fi

echo "liblogs: installing$missing"
for a in $foreign; do
  dpkg --print-foreign-architectures | grep -qx "$a" || dpkg --add-architecture "$a"
done
export DEBIAN_FRONTEND=noninteractive
# Postfix without a system configuration of its own: the mail test configures
# and starts it in a folder of its own, and nothing listens otherwise.
if command -v debconf-set-selections >/dev/null; then
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
fi
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
# The tests start nginx in a folder of their own; a system service would hold
# port 80 and is never needed.
if [ -x /etc/init.d/nginx ]; then
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    systemctl disable --now nginx >/dev/null 2>&1 || true
  else
    service nginx stop >/dev/null 2>&1 || true
  fi
fi
fetch_syslog_ng "${1:-}"
