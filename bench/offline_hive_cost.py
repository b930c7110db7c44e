#!/usr/bin/env python3
"""What dpid2key-offline costs on a large hive, beside hivexget.

Makes a SOFTWARE-like hive of SIZE MB (default 170) with the native build's
make_big_hive, once, then runs each program RUNS times (default 5) from a
cold cache (the file's pages dropped with posix_fadvise before each run) and
from a warm one, and reports for each: the wall time (median), the blocks of
512 bytes read from the disk (getrusage's ru_inblock), and the peak resident
memory (ru_maxrss). hive_read_benchmark adds the bytes that the hive reader
asks of the file through its seam. Goals: at most 256 KiB read from the
file, at most 8 MiB of peak memory, faster than hivexget.

Then the same hive left dirty, with a log of LOG MB beside it that
make_dirty_hive writes (entries of one 4 KiB page each, the hive's pages
written again and again), for each LOG given (default 128, 256 and 512):
the dirty hive reads its log once and the records on the path, with at
most 8 MiB of peak memory, and no more for a longer log; and the clean hive
with the first log beside it reads no more than the clean hive alone (its
logs are not opened). Each dirty folder is removed once measured, unless
--keep: together they take a few times the hive's size.

  python3 bench/offline_hive_cost.py [--size MB] [--runs N] [--log MB...] [--keep] [--native DIR]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys


def drop_cache(path):
    with open(path, "rb") as f:
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)


MEASURE = None  # the native build's bench/measure


def measure(command):
    """Runs `command` through `measure`: its wall time, blocks read and peak
    memory (KiB)."""
    done = subprocess.run([MEASURE, *command], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"offline_hive_cost: {' '.join(command)} failed")
    seconds, blocks, memory = done.stdout.split()
    return float(seconds), int(blocks), int(memory)


def report(name, command, files, runs):
    """`command`'s cost, cold (the pages of `files` dropped before each run)
    and warm."""
    for cache in ("cold", "warm"):
        results = []
        for _ in range(runs):
            if cache == "cold":
                for path in files:
                    drop_cache(path)
            else:
                measure(command)
            results.append(measure(command))
        seconds = statistics.median(r[0] for r in results)
        blocks = statistics.median(r[1] for r in results)
        memory = max(r[2] for r in results)
        print(f"{name:20} {cache}: {seconds * 1000:8.1f} ms, {blocks:8.0f} blocks of 512 bytes read "
              f"({blocks * 512 / 1024:8.0f} KiB), peak memory {memory / 1024:6.1f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=170)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--log", type=int, nargs="+", default=[128, 256, 512])
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--native", default=os.path.join(os.path.dirname(__file__), "..", "build", "native"))
    args = parser.parse_args()
    native = os.path.abspath(args.native)
    global MEASURE
    MEASURE = os.path.join(native, "bench", "measure")
    hive = os.path.join(native, "bench", f"software-{args.size}mb.hive")
    if not os.path.exists(hive):
        subprocess.run([os.path.join(native, "bench", "make_big_hive"), hive, str(args.size)], check=True)
    print(f"{hive}: {os.path.getsize(hive) / 1024 / 1024:.0f} MiB")
    subprocess.run([os.path.join(native, "bench", "hive_read_benchmark"), hive], check=True)

    offline = os.path.join(native, "dpid2key-offline")
    report("dpid2key-offline", [offline, hive], [hive], args.runs)

    clean = os.path.join(native, "bench", f"clean-{args.size}mb-beside-a-log")
    for size in args.log:
        dirty = os.path.join(native, "bench", f"dirty-{args.size}mb-{size}mb-log")
        if not os.path.exists(os.path.join(dirty, "SOFTWARE.LOG1")):
            os.makedirs(dirty, exist_ok=True)
            subprocess.run([os.path.join(native, "bench", "make_dirty_hive"), hive, dirty, str(size)], check=True)
        log = os.path.join(dirty, "SOFTWARE.LOG1")
        print(f"{log}: {os.path.getsize(log) / 1024 / 1024:.0f} MiB")
        report(f"dirty, {size} MiB log", [offline, os.path.join(dirty, "SOFTWARE")],
               [os.path.join(dirty, "SOFTWARE"), log], args.runs)
        if size == args.log[0]:
            os.makedirs(clean, exist_ok=True)
            for name, target in (("SOFTWARE", hive), ("SOFTWARE.LOG1", log)):
                link = os.path.join(clean, name)
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink(target, link)
            report("clean, a log by", [offline, os.path.join(clean, "SOFTWARE")], [hive, log], args.runs)
            if not args.keep:
                shutil.rmtree(clean)
        if not args.keep:
            shutil.rmtree(dirty)
    hivexget = shutil.which("hivexget")
    if hivexget is None:
        print("hivexget: not installed (Debian package libhivex-bin)")
    else:
        report("hivexget", [hivexget, hive, "Microsoft\\Windows NT\\CurrentVersion", "DigitalProductId"], [hive],
               args.runs)


if __name__ == "__main__":
    main()
