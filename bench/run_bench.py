#!/usr/bin/env python3
"""Runs fits_bench and prints, for files on each file system, one table:
each workload through the library, through the same raw CFITSIO calls, and
beside its peers (other raw CFITSIO calls, astropy, the physical floor of
plain write and read), with the library's ratio to each and the throughput.

  run_bench.py BINARY [--seconds S] [--size full|tiny] [--dir DIR ...] [--python PY]
      wall clock: blocks of interleaved passes, at least S seconds per
      workload; each ratio is the median of the blocks' ratios, given with
      its quartiles.  Files go in each DIR in turn (by default beside the
      binary, on its disk, then /dev/shm); astropy runs in a worker of PY
      (/usr/bin/python3 by default)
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
                       "unit": unit, "library": "library" in sides.split(","), "sides": sides.split(",")})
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


PEER_TITLES = {
    "raw": "raw CFITSIO, the library's calls",
    "columns": "raw CFITSIO, one call per column",
    "blocks": "raw CFITSIO, blocks of 1,000 rows",
    "bytes": "raw CFITSIO byte reads + swap",
    "astropy": "astropy",
    "floor": "floor: plain write/read",
    "floor_swap": "floor: with the byte swap",
}


def start_astropy(args, binary, size):
    """The astropy worker, or None when the interpreter lacks astropy."""
    if args.python is None:
        return None
    try:
        probe = subprocess.run([args.python, "-c", "import astropy"], capture_output=True)
    except OSError:
        probe = None
    if probe is None or probe.returncode != 0:
        print("(%s does not import astropy: astropy is left out)" % args.python)
        return None
    sizes = subprocess.run([binary, "--sizes", "--size=" + size], check=True, capture_output=True,
                           text=True).stdout.split()
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "astropy_peer.py")
    return subprocess.Popen([args.python, script] + sizes, stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def file_system(path):
    out = subprocess.run(["df", "--output=fstype", path], capture_output=True, text=True).stdout.split()
    return out[-1] if out else "?"


def run_in(args, loads, where):
    worker = start_astropy(args, args.binary, args.size)
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        out = os.path.join(tmp, "results.json")
        cmd = [args.binary, "--size=" + args.size, "--seconds=%g" % args.seconds, "--dir=" + tmp,
               "--benchmark_out=" + out, "--benchmark_out_format=json"]
        fds = ()
        if worker is not None:
            to, frm = worker.stdin.fileno(), worker.stdout.fileno()
            cmd.append("--astropy-fds=%d,%d" % (to, frm))
            fds = (to, frm)
        print("Timing %d workloads in %s (%s), at least %g s each..."
              % (len(loads), where, file_system(where), args.seconds), flush=True)
        run = subprocess.run(cmd, capture_output=True, text=True, pass_fds=fds)
        if worker is not None:
            worker.stdin.close()
            worker.wait()
        if run.returncode != 0:
            sys.stderr.write(run.stdout + run.stderr)
            sys.exit("fits_bench failed")
        with open(out) as f:
            return {b["name"].split("/")[0]: b for b in json.load(f)["benchmarks"]}


def spread(r, key):
    return "%.3f-%.3f" % (r[key + "_q1"], r[key + "_q3"])


def print_results(loads, results, where):
    rows, blocks = [], []
    for w in loads:
        r = results[w["name"]]
        blocks.append(r["iterations"])
        base = "library" if w["library"] else "raw"
        if w["library"]:
            lib = r["library_s"]
            rows.append([w["title"], "library", human_time(lib), "1", "",
                         human_rate(w["amount"], lib, w["unit"])])
        sides = w["sides"] + (["astropy"] if "astropy_s" in r and "astropy" not in w["sides"] else [])
        for side in sides:
            if side == "library":
                continue
            t = r[side + "_s"]
            key = "ratio" if side == "raw" else "ratio_" + side
            if side == base:
                rows.append(["", PEER_TITLES.get(side, side), human_time(t), "1", "",
                             human_rate(w["amount"], t, w["unit"])])
                continue
            rows.append(["", PEER_TITLES.get(side, side), human_time(t), "%.3f" % r[key], spread(r, key),
                         human_rate(w["amount"], t, w["unit"])])
    print()
    print("Files in %s (%s):" % (where, file_system(where)))
    print()
    print_table(["workload", "side", "time", "library/side", "quartiles", "throughput"], rows)
    print()
    print("Times are median passes.  Each workload ran in blocks of interleaved passes (library, raw, "
          "each peer, then the same in reverse), %d to %d blocks; library/side is the median of the "
          "blocks' ratios, with their quartiles." % (min(blocks), max(blocks)))


def wall_clock(args, loads):
    for where in args.dirs:
        print_results(loads, run_in(args, loads, where), where)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="the fits_bench executable")
    parser.add_argument("--size", choices=("full", "tiny"), default="full")
    parser.add_argument("--seconds", type=float, default=2.0, help="time per workload (wall clock)")
    parser.add_argument("--instructions", action="store_true", help="count instructions with callgrind")
    parser.add_argument("--valgrind", default="valgrind")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="callgrind runs at once")
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="interpreter that runs the astropy side; none: leave astropy out")
    parser.add_argument("--dir", action="append", dest="dirs",
                        help="directory the files go in, once per file system (default: beside the "
                             "binary, on its disk, and /dev/shm)")
    args = parser.parse_args()
    if args.python == "none":
        args.python = None
    if not args.dirs:
        args.dirs = [os.path.dirname(os.path.abspath(args.binary))]
        if os.path.isdir("/dev/shm"):
            args.dirs.append("/dev/shm")
    loads = workloads(args.binary, args.size)
    if args.instructions:
        instructions(args, loads)
    else:
        wall_clock(args, loads)
    if args.size == "tiny":
        print("Tiny sizes show that every workload works; their ratios measure nothing.")


if __name__ == "__main__":
    main()
