#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Chart and table of BENCHMARKS.md, drawn from the JSON output of liblogs-bench.

    build-bench/bench/liblogs-bench --benchmark_out=bench.json --benchmark_out_format=json
    /usr/bin/python3 bench/plot.py bench.json bench/benchmarks.png
    /usr/bin/python3 bench/plot.py bench.json --markdown      # the table, to stdout

Every value is the median real time per record of the repetitions (the single
run when there were none). Needs matplotlib (Debian: python3-matplotlib) for
the chart only.
"""

import argparse
import json
import sys

# (title, goal, cases); a case is (label, benchmark, kind). The goal is drawn
# as a time: ("times", n) n times the floor, ("rate", r) the time at which the
# throughput is r times the floor's, ("ns", t) an absolute time.
GROUPS = [
    ("A record no sink takes (returns before any formatting)", ("ns", 15), [
        ("liblogs, all verbosities 0", "BM_RecordNoSink", "liblogs"),
        ("liblogs, LIBLOGS_INFO macro", "BM_MacroNoSink", "liblogs"),
        ("spdlog, level off", "BM_SpdlogLevelOff", "spdlog"),
    ]),
    ("Console, colour, on a terminal (pty)", ("times", 3), [
        ("liblogs", "BM_ConsoleTerminal", "liblogs"),
        ("std::cout of the same bytes, line-buffered", "BM_BareCoutTerminal", "floor"),
        ("spdlog colour sink", "BM_SpdlogColourTerminal", "spdlog"),
        ("spdlog stdout sink", "BM_SpdlogStdoutTerminal", "spdlog"),
    ]),
    ("Console, colour, off a terminal (/dev/null)", ("times", 1.3), [
        ("liblogs, written through", "BM_ConsoleColour", "liblogs"),
        ("write(1) of the same bytes", "BM_BareWrite", "floor"),
        ("std::cout of the same bytes, buffered", "BM_BareCout", "reference"),
        ("spdlog colour sink, colour forced", "BM_SpdlogColourConsole", "spdlog"),
        ("spdlog stdout sink", "BM_SpdlogStdout", "spdlog"),
    ]),
    ("File, one record (open, append, close)", ("times", 1.25), [
        ("liblogs, size checks and rotation", "BM_FileSink", "liblogs"),
        ("open+write+close of the same line", "BM_BarePosixAppend", "floor"),
        ("spdlog basic, buffered", "BM_SpdlogBasicFile", "spdlog"),
        ("spdlog basic, flush each", "BM_SpdlogBasicFileFlush", "spdlog"),
        ("spdlog rotating, buffered", "BM_SpdlogRotatingFile", "spdlog"),
        ("spdlog rotating, flush each", "BM_SpdlogRotatingFileFlush", "spdlog"),
    ]),
    ("File, four threads at once", ("rate", 0.9), [
        ("liblogs", "BM_FileSinkThreads", "liblogs"),
        ("open+write+close under one mutex", "BM_BarePosixAppendMutex", "floor"),
        ("spdlog basic, flush each", "BM_SpdlogBasicFileFlushThreads", "spdlog"),
    ]),
    ("UDP, one datagram per record to loopback", ("times", 1.2), [
        ("liblogs, a record", "BM_UdpRecord", "liblogs"),
        ("liblogs, writeUDP", "BM_WriteUdp", "liblogs"),
        ("sendto of the same bytes", "BM_BareSendto", "floor"),
        ("sendto, dual-stack socket", "BM_BareSendtoDualStack", "reference"),
        ("QUdpSocket::writeDatagram", "BM_QUdpSocketWriteDatagram", "reference"),
        ("spdlog UDP sink", "BM_SpdlogUdp", "spdlog"),
    ]),
    ("UDP, RFC 5424 datagram per record (setUdpSyslog)", ("times", 1.25), [
        ("liblogs, a record", "BM_UdpSyslogRecord", "liblogs"),
        ("sendto of the same bytes", "BM_BareSendtoSyslog", "floor"),
    ]),
    ("A mail with 10 MB of attachments, as sent", ("times", 1.5), [
        ("liblogs, the message as sent, from the files", "BM_StreamMail/10485760", "liblogs"),
        ("QByteArray::toBase64 of the same 10 MB", "BM_BareToBase64/10485760", "floor"),
    ]),
]

COLOURS = {"liblogs": "#1f5fa8", "floor": "#7a7a7a", "spdlog": "#e07b00", "reference": "#bdbdbd"}
PER_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def key(run_name):
    """The benchmark's name and arguments, without the run options."""
    options = ("real_time", "threads:", "min_time:", "repeats:", "iterations:", "manual_time", "process_time")
    return "/".join(part for part in run_name.split("/") if not part.startswith(options))


def medians(data):
    """Median real time in ns of every benchmark, by name and arguments."""
    result = {}
    for run in data["benchmarks"]:
        if run.get("run_type") == "aggregate":
            wanted = run.get("aggregate_name") == "median"
        else:
            wanted = run.get("repetitions", 1) <= 1
        if wanted:
            result[key(run["run_name"])] = run["real_time"] * PER_NS[run["time_unit"]]
    return result


def floor_of(cases, times):
    for _, name, kind in cases:
        if kind == "floor" and name in times:
            return times[name]
    return None


def goal_time(goal, floor):
    kind, value = goal
    if kind == "ns":
        return value
    if floor is None:
        return None
    return floor * value if kind == "times" else floor / value


def goal_text(goal):
    kind, value = goal
    if kind == "ns":
        return "<= %g ns" % value
    if kind == "times":
        return "<= %gx floor" % value
    return ">= %gx floor's records/s" % value


def pretty(ns):
    if ns >= 1e6:
        return "%.1f ms" % (ns / 1e6)
    if ns >= 1e4:
        return "%.1f µs" % (ns / 1e3)
    if ns >= 1e3:
        return "%.2f µs" % (ns / 1e3)
    return "%.1f ns" % ns


def machine(data):
    context = data["context"]
    parts = [context.get("cpu", "?"), "%s CPUs" % context.get("num_cpus", "?")]
    for name, label in (("kernel", "Linux"), ("qt", "Qt"), ("spdlog", "spdlog"), ("compiler", "")):
        if name in context:
            parts.append((label + " " + context[name]).strip())
    return ", ".join(parts) + "; " + context.get("date", "")[:10]


def markdown(data, out):
    times = medians(data)
    out.write("| Case | Implementation | Median per record | × floor (four threads: records/s) | Goal |\n")
    out.write("|---|---|---:|---:|---|\n")
    for title, goal, cases in GROUPS:
        present = [c for c in cases if c[1] in times]
        if not present:
            continue
        floor = floor_of(cases, times)
        first = True
        for label, name, kind in present:
            ratio = ""
            if floor:
                ratio = "%.2f" % (floor / times[name] if goal[0] == "rate" else times[name] / floor)
            shown = "**%s**" % label if kind == "liblogs" else ("floor: " + label if kind == "floor" else label)
            out.write("| %s | %s | %s | %s | %s |\n" % (title if first else "", shown, pretty(times[name]), ratio,
                                                         goal_text(goal) if first else ""))
            first = False


def chart(data, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    times = medians(data)
    groups = [(t, g, [c for c in cases if c[1] in times], cases) for t, g, cases in GROUPS]
    groups = [g for g in groups if g[2]]
    heights = [len(g[2]) + 1.2 for g in groups]
    figure, axes = plt.subplots(len(groups), 1, figsize=(10, 0.42 * sum(heights) + 1.4),
                                gridspec_kw={"height_ratios": heights})
    if len(groups) == 1:
        axes = [axes]
    for ax, (title, goal, present, cases) in zip(axes, groups):
        floor = floor_of(cases, times)
        values = [times[name] for _, name, _ in present]
        limit = goal_time(goal, floor)
        largest = max(values + [limit or 0])
        scale, unit = (1e6, "ms") if largest >= 2e6 else (1e3, "µs") if largest >= 2e3 else (1.0, "ns")
        rows = range(len(present))[::-1]
        ax.barh(list(rows), [v / scale for v in values], color=[COLOURS[k] for _, _, k in present], height=0.65)
        ax.set_yticks(list(rows))
        ax.set_yticklabels([("floor: " if k == "floor" else "") + label for label, _, k in present], fontsize=9)
        right = max(values + [limit or 0]) / scale * 1.32
        ax.set_xlim(0, right)
        for row, (label, name, kind), value in zip(rows, present, values):
            text = pretty(value)
            if floor and kind != "floor":
                if goal[0] == "rate":
                    text += "  (%.2fx the records/s)" % (floor / value)
                else:
                    text += "  (%.2fx)" % (value / floor)
            ax.text(value / scale + right * 0.01, row, text, va="center", fontsize=8.5,
                    fontweight="bold" if kind == "liblogs" else "normal")
        if limit is not None:
            ax.axvline(limit / scale, color="#c0392b", linestyle="--", linewidth=1)
            ax.set_title("goal (dashed): " + goal_text(goal), loc="right", fontsize=8.5, color="#c0392b")
        ax.set_title(title, loc="left", fontsize=10.5, fontweight="bold")
        ax.set_xlabel(unit + (" per record of all threads" if goal[0] == "rate" else ""), fontsize=8.5, labelpad=1)
        ax.tick_params(axis="x", labelsize=8)
        ax.spines["top"].set_visible(False)
        ax.spines["right"].set_visible(False)
    figure.suptitle("liblogs beside the bare system calls (floor) and spdlog: median real time per record",
                    fontsize=12, y=0.997, va="top")
    figure.text(0.5, 0.974, machine(data), ha="center", va="top", fontsize=8.5, color="#555555")
    from matplotlib.patches import Patch
    legend = [Patch(color=COLOURS[k], label=text) for k, text in
              (("liblogs", "liblogs"), ("floor", "floor: the bare system calls"), ("spdlog", "spdlog"),
               ("reference", "for reference"))]
    figure.legend(handles=legend, loc="upper center", ncol=4, fontsize=8.5, frameon=False,
                  bbox_to_anchor=(0.5, 0.962))
    figure.tight_layout(rect=(0, 0, 1, 0.94))
    figure.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", help="output of liblogs-bench --benchmark_out=... --benchmark_out_format=json")
    parser.add_argument("png", nargs="?", help="chart to write")
    parser.add_argument("--markdown", action="store_true", help="print the table for BENCHMARKS.md")
    args = parser.parse_args()
    with open(args.json) as f:
        data = json.load(f)
    if args.markdown:
        markdown(data, sys.stdout)
    if args.png:
        chart(data, args.png)
    if not args.markdown and not args.png:
        parser.error("give a PNG file to write, --markdown, or both")


if __name__ == "__main__":
    main()
