#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks Debian's Exim (exim4-daemon-heavy) into a scratch folder for the mail
# interoperability test (tests/peers/tst_mailpeers.cpp), without installing it: Exim
# and Postfix exclude each other as packages, and the test needs both.
# Usage: scripts/fetch-exim.sh [folder]   (default: build-deps/exim)
# Exits 0 when the folder holds a runnable Exim, 1 otherwise (the test then skips it).
exec "$(dirname "$0")/unpack-debs.sh" exim4-daemon-heavy "${1:-build-deps/exim}" usr/sbin/exim4 Exim \
  exim4-base debconf
