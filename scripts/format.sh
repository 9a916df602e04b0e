#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Applies .clang-format to the C++ sources git tracks (or would track), or with
# --check lists the files it would change and fails: the test clang_format.
#   scripts/format.sh [--check] [SOURCE_DIR]
set -euo pipefail
check=false
if [ "${1:-}" = "--check" ]; then
  check=true
  shift
fi
cd "${1:-$(dirname "$0")/..}"
formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$formatter" ]; then
  echo "clang_format: SKIP: clang-format is not installed (Debian: clang-format)"
  exit 0
fi
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' | while read -r f; do
  [ -f "$f" ] && echo "$f"; done)
if ! $check; then
  "$formatter" -i "${files[@]}"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! "$formatter" --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f (scripts/format.sh applies .clang-format)"
    status=1
  fi
done
exit $status
