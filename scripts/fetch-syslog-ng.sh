#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks Debian's syslog-ng into a scratch folder for the tests (tests/peers/tst_syslogng.cpp),
# without installing it: syslog-ng-core conflicts with rsyslog, which the tests need too.
# Fetches syslog-ng-core and those of its libraries that are not installed, with
# `apt-get download`, and unpacks them with `dpkg -x`. Nothing is installed or committed.
# Usage: scripts/fetch-syslog-ng.sh [folder]   (default: build-deps/syslog-ng)
# Exits 0 when the folder holds a runnable syslog-ng, 1 otherwise (the test then skips).
exec "$(dirname "$0")/unpack-debs.sh" syslog-ng-core "${1:-build-deps/syslog-ng}" usr/sbin/syslog-ng syslog-ng \
  lsb-base sysvinit-utils
