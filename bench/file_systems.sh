#!/bin/sh
# SPDX-License-Identifier: MIT
# The file cases on three file systems in interleaved rounds: ext4 (or whatever
# holds the temporary folder), tmpfs (/dev/shm) and a FUSE mount (bindfs of a
# folder, as Android's shared storage is FUSE). Each round runs every file
# system once, in turn, so a slow phase of the machine touches all alike; the
# summary gives each case's median over all rounds and the ratios to the
# floors. Needs bindfs and /dev/fuse for the FUSE part (skipped without them).
#
#   bench/file_systems.sh [build-bench/bench/liblogs-bench] [rounds]
set -eu
bench=${1:-build-bench/bench/liblogs-bench}
rounds=${2:-3}
filter='BM_(FileSink|FileSinkKept|BarePosixAppend|BareKeptWrite|SpdlogBasicFileFlush)$'

work=$(mktemp -d "${TMPDIR:-/tmp}/liblogs-fs-XXXXXX")
shm=$(mktemp -d /dev/shm/liblogs-fs-XXXXXX)
mkdir "$work/ext4" "$work/backing" "$work/fuse"
systems="ext4 tmpfs"
cleanup() {
    if mountpoint -q "$work/fuse" 2>/dev/null; then fusermount -u "$work/fuse" 2>/dev/null || umount "$work/fuse"; fi
    rm -rf "$work" "$shm"
}
trap cleanup EXIT INT TERM
if [ -e /dev/fuse ] && command -v bindfs >/dev/null 2>&1 && bindfs "$work/backing" "$work/fuse" 2>/dev/null; then
    systems="$systems fuse"
else
    echo "no FUSE mount (bindfs or /dev/fuse missing): ext4 and tmpfs only" >&2
fi

folder() {
    case $1 in
    ext4) echo "$work/ext4" ;;
    tmpfs) echo "$shm" ;;
    fuse) echo "$work/fuse" ;;
    esac
}

round=1
while [ "$round" -le "$rounds" ]; do
    for fs in $systems; do
        echo "round $round: $fs" >&2
        LIBLOGS_BENCH_FOLDER=$(folder "$fs") "$bench" --benchmark_filter="$filter" --benchmark_repetitions=10 \
            --benchmark_out="$work/$fs.$round.json" --benchmark_out_format=json >/dev/null
    done
    round=$((round + 1))
done

/usr/bin/python3 - "$work" $systems <<'PY'
import glob, json, statistics, sys
work, systems = sys.argv[1], sys.argv[2:]
cases = ["BM_FileSink", "BM_BarePosixAppend", "BM_FileSinkKept", "BM_BareKeptWrite", "BM_SpdlogBasicFileFlush"]
print("Medians of real time per record over all rounds (ns) and ratios")
print("%-8s" % "" + "".join("%14s" % c.replace("BM_", "") for c in cases)
      + "  sink/o+w+c  kept/write  kept/spdlog  o+w+c/write")
for fs in systems:
    times = {c: [] for c in cases}
    for path in glob.glob("%s/%s.*.json" % (work, fs)):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") == "iteration" and b["name"] in times:
                times[b["name"]].append(b["real_time"])
    m = {c: statistics.median(v) if v else float("nan") for c, v in times.items()}
    print("%-8s" % fs + "".join("%14.0f" % m[c] for c in cases)
          + "  %9.2fx  %9.2fx  %10.2fx  %10.2fx" % (m["BM_FileSink"] / m["BM_BarePosixAppend"],
              m["BM_FileSinkKept"] / m["BM_BareKeptWrite"], m["BM_FileSinkKept"] / m["BM_SpdlogBasicFileFlush"],
              m["BM_BareKeptWrite"] / m["BM_BarePosixAppend"]))
PY
