#!/bin/sh
# SPDX-License-Identifier: MIT
# liblogs-async-file side by side: the asynchronous file sink, the kept-open
# file sink, quill and spdlog's async logger, in interleaved rounds on ext4
# (the temporary folder's file system), tmpfs (/dev/shm) and a FUSE mount
# (bindfs of a folder; skipped without bindfs or /dev/fuse). Per round and file
# system: caller latency with 1 and 4 threads, the end-to-end rate with 1 and
# 4 threads; then system calls per record (strace -f -c, 100,000 records less
# a run of none). Prints each figure's median over the rounds, its spread
# (lowest..highest) and the ratios to quill and spdlog.
#
#   bench/async_file.sh [BUILD_DIR] [ROUNDS]
set -eu
build=${1:-build}
rounds=${2:-3}
program="$build/bench/liblogs-async-file"
loggers="async kept quill spdlog"

work=$(mktemp -d "${TMPDIR:-/tmp}/liblogs-async-XXXXXX")
shm=$(mktemp -d /dev/shm/liblogs-async-XXXXXX)
mkdir "$work/ext4" "$work/backing" "$work/fuse"
systems="ext4 tmpfs"
cleanup() {
    if mountpoint -q "$work/fuse" 2>/dev/null; then fusermount -u "$work/fuse" 2>/dev/null || umount "$work/fuse"; fi
    # The kept file's rotation counter lies beside its folder.
    rm -rf "$work" "$shm" "/dev/shm/.$(basename "$shm").liblogs-rotation"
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
fresh() { # empties a folder between runs
    find "$1" -mindepth 1 -delete 2>/dev/null || true
}

out="$work/results.txt"
round=1
while [ "$round" -le "$rounds" ]; do
    for fs in $systems; do
        dir=$(folder "$fs")
        echo "round $round: $fs" >&2
        for threads in 1 4; do
            for logger in nothing $loggers; do
                fresh "$dir"
                echo "$fs $("$program" latency "$logger" "$threads" "$dir" 2>/dev/null)" >>"$out"
            done
            for logger in $loggers; do
                fresh "$dir"
                echo "$fs $("$program" rate "$logger" "$threads" "$dir" 1000000 2>/dev/null)" >>"$out"
            done
        done
    done
    round=$((round + 1))
done

if command -v strace >/dev/null 2>&1; then
    for logger in $loggers; do
        for records in 0 100000; do
            fresh "$work/ext4"
            strace -f -c -o "$work/strace.$logger.$records" "$program" rate "$logger" 1 "$work/ext4" "$records" \
                >/dev/null 2>&1 || true
        done
        echo "syscalls $logger $(awk '/^100.00|total/ {print $4}' "$work/strace.$logger.0" | tail -1)" \
            "$(awk '/^100.00|total/ {print $4}' "$work/strace.$logger.100000" | tail -1)" >>"$out"
    done
else
    echo "no strace: system calls not counted" >&2
fi

/usr/bin/python3 - "$out" <<'PY'
import collections, re, statistics, sys
lat = collections.defaultdict(list)   # (fs, threads, logger, field) -> values
rate = collections.defaultdict(list)  # (fs, threads, logger) -> values
calls = {}
for line in open(sys.argv[1]):
    f = line.split()
    if not f:
        continue
    if f[0] == "syscalls" and len(f) == 4:
        calls[f[1]] = (int(f[3]) - int(f[2])) / 100000.0
        continue
    if len(f) < 3:
        continue
    fs, logger, threads = f[0], f[1], f[2].split("=")[1]
    kv = dict(x.split("=") for x in f[3:])
    if "rate" in kv:
        rate[(fs, threads, logger)].append(float(kv["rate"]))
    else:
        for k in ("p50", "p99", "p99.9", "max"):
            lat[(fs, threads, logger, k)].append(float(kv[k]))

def med(v):
    return statistics.median(v) if v else float("nan")

def spread(v):
    return "%g..%g" % (min(v), max(v)) if v else "-"

systems = sorted({k[0] for k in rate}, key=["ext4", "tmpfs", "fuse"].index)
loggers = ["async", "kept", "quill", "spdlog"]
print("caller latency in ns, median of the rounds (lowest..highest); every call timed, CLOCK_MONOTONIC around it")
for fs in systems:
    for t in ("1", "4"):
        print("\n%s, %s thread(s)" % (fs, t))
        print("%-7s %-18s %-18s %-18s %-18s" % ("", "p50", "p99", "p99.9", "max"))
        for lg in ["nothing"] + loggers:
            cells = []
            for k in ("p50", "p99", "p99.9", "max"):
                v = lat[(fs, t, lg, k)]
                cells.append("%g (%s)" % (med(v), spread(v)))
            print("%-7s %-18s %-18s %-18s %-18s" % tuple([lg] + cells))
        a = {k: med(lat[(fs, t, "async", k)]) for k in ("p50", "p99", "p99.9")}
        for peer in ("quill", "spdlog"):
            print("async/%s: %s" % (peer, ", ".join(
                "%s %.2fx" % (k, a[k] / med(lat[(fs, t, peer, k)])) for k in ("p50", "p99", "p99.9"))))
print("\nend to end, records per second until all are in the file, median (lowest..highest)")
for fs in systems:
    for t in ("1", "4"):
        row = {lg: med(rate[(fs, t, lg)]) for lg in loggers}
        print("%s %s thread(s): %s; async/quill %.2fx, async/spdlog %.2fx, async/kept %.2fx" % (
            fs, t, ", ".join("%s %.2fM (%s)" % (lg, row[lg] / 1e6, spread([x / 1e6 for x in rate[(fs, t, lg)]]))
                             for lg in loggers),
            row["async"] / row["quill"], row["async"] / row["spdlog"], row["async"] / row["kept"]))
if calls:
    print("\nsystem calls per record (strace -f -c, 100,000 records, ext4): " +
          ", ".join("%s %.4f" % (lg, calls[lg]) for lg in loggers if lg in calls))
PY
