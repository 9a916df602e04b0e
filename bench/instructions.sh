#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per log() call, counted by callgrind (the same count for the
# same binary and inputs, whatever else the machine does): each sink set of
# liblogs-record-instructions, the difference of two runs (COUNT and 2 COUNT
# records) divided by COUNT, so that the set-up does not count.
#   bench/instructions.sh BUILD_DIR [COUNT]
set -euo pipefail
build=${1:?usage: bench/instructions.sh BUILD_DIR [COUNT]}
count=${2:-20000}
program="$build/bench/liblogs-record-instructions"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
measure() { # mode records -> instructions inside log()
  rm -rf "$work/logs"
  valgrind --tool=callgrind --callgrind-out-file="$work/out" \
    --toggle-collect='utility::logs::classlogs::log(*' \
    "$program" "$1" "$2" "$work/logs" >/dev/null 2>"$work/err"
  sed -n 's/^summary: *//p' "$work/out"
}
for mode in ${MODES:-all file kept async none recent}; do
  one=$(measure "$mode" "$count")
  two=$(measure "$mode" $((2 * count)))
  echo "$mode: $(( (two - one) / count )) instructions per log()"
done
