#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lists the source, header, script and build files that carry no
# "SPDX-License-Identifier: MIT" line in their first ten lines.
# Usage: scripts/check-spdx.sh [--report-only] [source folder]
# Exit status 1 when a file lacks the line, unless --report-only.
set -euo pipefail
report_only=no
if [ "${1:-}" = --report-only ]; then report_only=yes; shift; fi
root="${1:-$(dirname "$0")/..}"
cd "$root"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list_files() { git ls-files --cached --others --exclude-standard; }
else
  list_files() { find . -type f -not -path './build*' -not -path './.git/*' | sed 's|^\./||'; }
fi

# Files of ours that are code or build: by name, or executable (scripts).
is_checked() {
  case "$1" in
    */.git/*|build*/*|abi/*|*.abi) return 1 ;;
    *.cpp|*.h|*.hpp|*.c|*.in|*.cmake|*/CMakeLists.txt|CMakeLists.txt|*.sh|*.py|*.pro|*.pri) return 0 ;;
    Makefile|*/Makefile|debian/rules|.ci/*) return 0 ;;
  esac
  [ -x "$1" ] && [ -f "$1" ]
}

missing=0
while IFS= read -r f; do
  [ -f "$f" ] || continue
  is_checked "$f" || continue
  if ! head -n 10 -- "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "no SPDX line: $f"
    missing=$((missing + 1))
  fi
done < <(list_files | LC_ALL=C sort)

if [ "$missing" -gt 0 ]; then
  echo "$missing file(s) without 'SPDX-License-Identifier: MIT' near the top"
  [ "$report_only" = yes ] && exit 0
  exit 1
fi
echo "every checked file carries its SPDX line"
