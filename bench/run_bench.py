#!/usr/bin/env python3
"""Runs fits_bench and prints one table: each workload through the library
and through the same raw CFITSIO calls, their ratio, and the throughput.

  run_bench.py BINARY [--seconds S] [--size full|tiny]
      wall clock: blocks of interleaved library and raw passes, at least S
      seconds per workload; the ratio is the median of the blocks' ratios
  run_bench.py BINARY --instructions [--valgrind PATH] [--size full|tiny]
      instructions of one pass on each side, counted by callgrind
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile


def workloads(binary, size):
    out = subprocess.run([binary, "--list", "--size=" + size], check=True,
                         capture_output=True, text=True).stdout
    result = []
    for line in out.splitlines():
        name, title, amount, unit, sides = line.split("\t")
        result.append({"name": name, "title": title, "amount": float(amount),
                       "unit": unit, "library": "library" in sides.split(",")})
    return result


def micro():
    """The micro sign where the terminal can print it."""
    try:
        "µ".encode(sys.stdout.encoding or "ascii")
        return "µ"
    except (UnicodeEncodeError, LookupError):
        return "u"


def human_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), (micro() + "s", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def human_rate(amount, seconds, unit):
    rate = amount / seconds
    if unit == "MB":
        return "%.0f MB/s" % rate
    for suffix, scale in (("M", 1e6), ("k", 1e3)):
        if rate >= scale:
            return "%.3g %s %s/s" % (rate / scale, suffix, unit)
    return "%.3g %s/s" % (rate, unit)


def print_table(header, rows):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


def wall_clock(args, loads):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "results.json")
        cmd = [args.binary, "--size=" + args.size, "--seconds=%g" % args.seconds,
               "--benchmark_out=" + out, "--benchmark_out_format=json"]
        print("Timing %d workloads, at least %g s each..." % (len(loads), args.seconds), flush=True)
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stdout + run.stderr)
            sys.exit("fits_bench failed")
        with open(out) as f:
            results = {b["name"].split("/")[0]: b for b in json.load(f)["benchmarks"]}

    rows, raw_times, blocks = [], {}, []
    for w in loads:
        r = results[w["name"]]
        raw = r["raw_s"]
        raw_times[w["name"]] = raw
        blocks.append(r["iterations"])
        if not w["library"]:
            rows.append([w["title"], "-", human_time(raw), "-",
                         human_rate(w["amount"], raw, w["unit"]) + " (raw)"])
            continue
        lib, ratio = r["library_s"], r["ratio"]
        rows.append([w["title"], human_time(lib), human_time(raw), "%.3f" % ratio,
                     human_rate(w["amount"], lib, w["unit"])])
    print()
    print_table(["workload", "library", "raw", "library/raw", "throughput"], rows)
    print()
    print("Times are median passes.  Each workload ran in blocks of four passes (library, raw, raw, "
          "library), %d to %d blocks; library/raw is the median of the blocks' ratios."
          % (min(blocks), max(blocks)))
    if "table_rows_write" in raw_times and "table_rows_write_columns" in raw_times:
        print("Row by row, the raw table write takes %.1f times as long as column by column."
              % (raw_times["table_rows_write"] / raw_times["table_rows_write_columns"]))


def count_one(args, name, side, tmp):
    out = os.path.join(tmp, "%s-%s.callgrind" % (name, side))
    cmd = [args.valgrind, "--tool=callgrind", "--callgrind-out-file=" + out,
           "--collect-atstart=no", "--toggle-collect=fits_bench_counted_pass",
           args.binary, "--size=" + args.size, "--count=%s/%s" % (name, side)]
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("%s/%s failed:\n%s" % (name, side, run.stderr[-3000:]))
    with open(out) as f:
        for line in f:
            m = re.match(r"(?:totals|summary):\s+(\d+)", line)
            if m:
                return int(m.group(1))
    raise RuntimeError("no instruction total in " + out)


def instructions(args, loads):
    jobs = [(w["name"], side) for w in loads for side in (("library", "raw") if w["library"] else ("raw",))]
    print("Counting the instructions of %d passes under callgrind..." % len(jobs), flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = {job: pool.submit(count_one, args, job[0], job[1], tmp) for job in jobs}
            counts = {job: f.result() for job, f in futures.items()}
    rows = []
    for w in loads:
        raw = counts[(w["name"], "raw")]
        if not w["library"]:
            rows.append([w["title"], "-", "{:,}".format(raw), "-"])
            continue
        lib = counts[(w["name"], "library")]
        ratio = lib / raw
        rows.append([w["title"], "{:,}".format(lib), "{:,}".format(raw), "%.4f" % ratio])
    print()
    print_table(["workload", "library instructions", "raw instructions", "library/raw"], rows)
    print()
    print("Instructions of one pass on each side, after a warm-up pass, counted by callgrind.")
    names = [w["name"] for w in loads]
    if "table_rows_write" in names and "table_rows_write_columns" in names:
        print("Row by row, the raw table write takes %.1f times the instructions of column by column."
              % (counts[("table_rows_write", "raw")] / counts[("table_rows_write_columns", "raw")]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="the fits_bench executable")
    parser.add_argument("--size", choices=("full", "tiny"), default="full")
    parser.add_argument("--seconds", type=float, default=2.0, help="time per workload (wall clock)")
    parser.add_argument("--instructions", action="store_true", help="count instructions with callgrind")
    parser.add_argument("--valgrind", default="valgrind")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="callgrind runs at once")
    args = parser.parse_args()
    loads = workloads(args.binary, args.size)
    if args.instructions:
        instructions(args, loads)
    else:
        wall_clock(args, loads)
    if args.size == "tiny":
        print("Tiny sizes show that every workload works; their ratios measure nothing.")


if __name__ == "__main__":
    main()
