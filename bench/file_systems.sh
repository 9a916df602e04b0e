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
filter='BM_(FileSink|FileSinkKept|FileSinkKeptOneFile|BarePosixAppend|BareKeptWrite|SpdlogBasicFileFlush|SpdlogRotatingFileFlush)$'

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
cases = ["BM_FileSink", "BM_BarePosixAppend", "BM_FileSinkKept", "BM_FileSinkKeptOneFile", "BM_BareKeptWrite",
         "BM_SpdlogBasicFileFlush", "BM_SpdlogRotatingFileFlush"]
short = {"BM_FileSink": "sink", "BM_BarePosixAppend": "o+w+c", "BM_FileSinkKept": "kept",
         "BM_FileSinkKeptOneFile": "kept-1file", "BM_BareKeptWrite": "write", "BM_SpdlogBasicFileFlush": "spd-basic",
         "BM_SpdlogRotatingFileFlush": "spd-rotating"}
ratios = [("sink", "o+w+c"), ("kept", "write"), ("kept", "spd-basic"), ("kept", "spd-rotating"),
          ("kept-1file", "write"), ("kept-1file", "spd-basic")]
print("Medians of real time per record over all rounds (ns), then ratios")
print("%-6s" % "" + "".join("%13s" % short[c] for c in cases))
medians = {}
for fs in systems:
    times = {c: [] for c in cases}
    for path in glob.glob("%s/%s.*.json" % (work, fs)):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") == "iteration" and b["name"] in times:
                times[b["name"]].append(b["real_time"])
    m = {short[c]: statistics.median(v) if v else float("nan") for c, v in times.items()}
    medians[fs] = m
    print("%-6s" % fs + "".join("%13.0f" % m[short[c]] for c in cases))
print()
print("%-6s" % "" + "".join("%19s" % ("%s/%s" % r) for r in ratios))
for fs in systems:
    m = medians[fs]
    print("%-6s" % fs + "".join("%18.2fx" % (m[a] / m[b]) for a, b in ratios))
PY
