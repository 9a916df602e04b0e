#!/usr/bin/env bash
# Installs the Debian 12 packages a make target needs, or says which are missing.
# Usage: scripts/deps.sh demo|test|qt6|bench|arm|logcat|arm-logcat
set -euo pipefail

base="cmake make g++ pkg-config qtbase5-dev tzdata"
case "${1:-}" in
  demo)  packages="$base python3-aiosmtpd" ;;
  test)  packages="$base python3-aiosmtpd openssl rsyslog android-liblog-dev qt6-base-dev postfix dovecot-core" ;;
  qt6)   packages="$base python3-aiosmtpd openssl rsyslog qt6-base-dev postfix dovecot-core" ;;
  logcat) packages="$base android-liblog-dev" ;;
  bench) packages="$base libbenchmark-dev libspdlog-dev python3-matplotlib" ;;
  arm)   packages="$base g++-arm-linux-gnueabihf qemu-user-static qtbase5-dev:armhf python3-aiosmtpd openssl rsyslog android-liblog-dev:armhf" ;;
  arm-logcat) packages="$base g++-arm-linux-gnueabihf qemu-user-static qtbase5-dev:armhf android-liblog-dev:armhf" ;;
  *) echo "usage: $0 demo|test|qt6|bench|arm|logcat|arm-logcat" >&2; exit 2 ;;
esac

needs_armhf=no
case " $packages " in *":armhf "*) needs_armhf=yes ;; esac

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# syslog-ng and Exim are unpacked beside the tests, never installed (they
# conflict with rsyslog and Postfix).
fetch_syslog_ng() {
  case "${1:-}" in test|arm) "$(dirname "$0")/fetch-syslog-ng.sh" || true ;; esac
  case "${1:-}" in test|qt6) "$(dirname "$0")/fetch-exim.sh" || true ;; esac
}
[ -z "$missing" ] && { fetch_syslog_ng "${1:-}"; exit 0; }

if [ "$(id -u)" -ne 0 ]; then
  echo "liblogs: missing Debian packages:$missing" >&2
  if [ "$needs_armhf" = yes ]; then
    echo "install them with: sudo dpkg --add-architecture armhf && sudo apt-get update && sudo apt-get install$missing" >&2
  else
    echo "install them with: sudo apt-get update && sudo apt-get install$missing" >&2
  fi
  exit 1
fi

echo "liblogs: installing$missing"
if [ "$needs_armhf" = yes ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
export DEBIAN_FRONTEND=noninteractive
# Postfix without a system configuration of its own: the mail test configures
# and starts it in a folder of its own, and nothing listens otherwise.
if command -v debconf-set-selections >/dev/null; then
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
fi
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
fetch_syslog_ng "${1:-}"
