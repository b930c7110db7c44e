#!/usr/bin/env python3
"""What dpid2key-offline costs on a whole disk, beside the route by hand.

Makes, once, in the native build's bench folder (as root: it mounts NTFS
with ntfs-3g and resizes it on a loop device):
- the SOFTWARE hive of SIZE MB (default 170) that offline_hive_cost.py
  reads, with the native build's make_big_hive;
- an NTFS volume of 640 MiB, filled with files of 256 KiB and thinned to
  every other one before the hive is copied in, so that the hive lies in
  fragments, then grown with ntfsresize to fill its partition;
- a sparse raw disk of DISK bytes (default 1 TiB) with a GPT: EFI system
  (100 MiB), Microsoft reserved (16 MiB) and that NTFS for the rest;
- the same disk as a dynamic VHDX, a qcow2 image (plain, and compressed
  with -c), a streamOptimized VMDK and a VDI (qemu-img convert);
- a disk of SMALL bytes (default 4 GiB) with the same partitions, in each
  of those formats and as an E01 (ewfacquire -c best): the route by hand
  writes a raw copy of the whole disk, and ewfacquire reads every byte of
  it, which for the 1 TiB disk would take a terabyte of room and most of
  an hour.

Then runs each way RUNS times (default 5) from a cold cache (the files'
pages dropped with posix_fadvise before each run) and from a warm one, and
reports the wall time (median), the blocks of 512 bytes read from the host's
disk (ru_inblock) and the peak resident memory (ru_maxrss):
- dpid2key-offline on the raw disk and on each image, and
  disk_read_benchmark's count of the bytes asked of each through the seam
  and of the compressed units inflated (the E01's of the small disk's);
- by hand, as the README's older steps went: icat from the partition's
  offset (the inode found once beforehand with ifind, not timed) into a
  file, then hivexget on that file; for an image, which icat does not
  read, qemu-img convert (or ewfexport, for the E01) to a raw copy first.
Goals: at most 1 MiB read from the disk, at most 8 MiB peak, and at least
10 times faster warm than by hand; of an image stored plain, at most 96 KiB
read more than of the raw disk.

And every read dpid2key-offline itself makes of the raw disk, as strace
sees them (the whole program: its partition table, the probes of the
other partitions, the NTFS reader, the hive), with each byte counted once
as distinct and the part each read falls in: the partition table's
sectors (outside every partition), each partition it probes, partition
3's NTFS structures and the hive's clusters (as sleuthkit's istat lists
them). Goals: at most 64 KiB in at most 64 reads, no byte read twice.

  python3 bench/disk_cost.py [--size MB] [--disk BYTES] [--small BYTES] [--runs N] [--native DIR]
"""

import argparse
import bisect
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import fragmenting  # noqa: E402

MiB = 1024 * 1024
CURRENT_VERSION = "Microsoft\\Windows NT\\CurrentVersion"


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit(f"disk_cost: {' '.join(map(str, command))} failed:\n{done.stderr}")
    return done.stdout


def drop_cache(path):
    with open(path, "rb") as f:
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)


MEASURE = None


def measure(command):
    done = subprocess.run([MEASURE, *command], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"disk_cost: {' '.join(command)} failed")
    seconds, blocks, memory = done.stdout.split()
    return float(seconds), int(blocks), int(memory)


def report(name, command, files, runs):
    """`command`'s cost, cold and warm: the warm median's seconds."""
    warm = None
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
        print(f"{name:28} {cache}: {seconds * 1000:9.1f} ms, {blocks * 512 / 1024:9.0f} KiB read from the disk, "
              f"peak memory {memory / 1024:6.1f} MiB")
        if cache == "warm":
            warm = seconds
    return warm


def fragmented_volume(path, hive):
    """A 640 MiB NTFS, filled and thinned before the hive goes in."""
    with open(path, "wb") as f:
        f.truncate(640 * MiB)
    run(["mkntfs", "-F", "-Q", "-q", path])
    mount = path + ".mount"
    os.makedirs(mount, exist_ok=True)
    run(["ntfs-3g", path, mount])
    try:
        fragmenting.fill_and_thin(os.path.join(mount, "fill"), 256 * 1024, 0xA5)
        config = os.path.join(mount, "Windows", "System32", "config")
        os.makedirs(config)
        shutil.copy(hive, os.path.join(config, "SOFTWARE"))
    finally:
        run(["umount", mount])
    info = subprocess.run(["ntfsinfo", "-v", "-F", "/Windows/System32/config/SOFTWARE", path], capture_output=True,
                          text=True).stdout
    fragments = re.findall(r"Total runs: \d+ \(fragments: (\d+)\)", info)
    listed = "an attribute list" if "ATTRIBUTE_LIST" in info or "Attribute List" in info else "no attribute list"
    print(f"{path}: the hive in {sum(map(int, fragments)) if fragments else '?'} fragments, {listed}")


def make_disk(disk, volume, size):
    with open(disk, "wb") as f:
        f.truncate(size)
    script = ("label: gpt\nsize=100M, type=uefi\nsize=16M, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
              "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n")
    run(["sfdisk", "-q", disk], input=script)
    partition = json.loads(run(["sfdisk", "--json", disk]))["partitiontable"]["partitions"][2]
    start, length = partition["start"] * 512, partition["size"] * 512
    run(["dd", f"if={volume}", f"of={disk}", "bs=1M", f"seek={start}", "oflag=seek_bytes", "conv=notrunc,sparse",
         "status=none"])
    loop = run(["losetup", "--find", "--show", "--offset", str(start), "--sizelimit", str(length), disk]).strip()
    try:
        run(["ntfsresize", "--force", "--force", "--no-progress-bar", "--size", str(length), loop])
    finally:
        run(["losetup", "-d", loop])
    return start


def hive_clusters(disk, offset, inode):
    """The byte ranges of the hive's clusters on the disk, as istat lists them."""
    sector = 512
    cluster = int(re.search(r"Cluster Size: (\d+)", run(["fsstat", "-o", str(offset), disk])).group(1))
    listing = run(["istat", "-o", str(offset), disk, inode])
    data = listing[listing.index("Type: $DATA"):].split("\n", 1)[1]
    clusters = []
    for line in data.splitlines():
        if line.startswith("Type:"):
            break
        clusters += [int(c) for c in line.split()]
    base = offset * sector
    return [(base + c * cluster, base + (c + 1) * cluster) for c in clusters]


def traced_reads(command, disk):
    """Every read `command` makes of the file `disk`, from strace, as
    (offset, bytes), and what it printed."""
    trace = os.path.join(os.path.dirname(disk), "offline.strace")
    printed = run(["strace", "-f", "-e", "trace=openat,pread64,read", "-o", trace, *command])
    fds = set()
    reads = []
    with open(trace) as f:
        for line in f:
            opened = re.search(r'openat\(AT_FDCWD, "([^"]*)", .*\) = (\d+)$', line)
            if opened and os.path.realpath(opened.group(1)) == os.path.realpath(disk):
                fds.add(opened.group(2))
                continue
            read = re.search(r"pread64\((\d+), .*, (\d+), (\d+)\) = (\d+)$", line)
            if read and read.group(1) in fds:
                reads.append((int(read.group(3)), int(read.group(4))))
    os.remove(trace)
    return reads, printed


def program_reads(offline, disk, partitions, hive):
    """Every read `offline` makes of `disk`, from strace: the reads, their
    bytes, the bytes read more than once, and each part's share."""
    reads, _ = traced_reads([offline, disk], disk)
    hive_starts = sorted(hive)

    def part(offset):
        # A cluster of the hive, else the partition it lies in, else the table's.
        i = bisect.bisect_right(hive_starts, (offset, float("inf"))) - 1
        if i >= 0 and hive_starts[i][0] <= offset < hive_starts[i][1]:
            return "the hive"
        for number, (start, end) in partitions.items():
            if start <= offset < end:
                return "partition 3's NTFS" if number == 3 else f"probing partition {number}"
        return "the partition table"

    seen = set()
    twice = 0
    shares = {}
    for offset, size in reads:
        name = part(offset)
        count, total = shares.get(name, (0, 0))
        shares[name] = (count + 1, total + size)
        for byte in range(offset, offset + size):
            twice += byte in seen
            seen.add(byte)
    return len(reads), sum(size for _, size in reads), twice, shares


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=170)
    parser.add_argument("--disk", type=int, default=1024 ** 4)
    parser.add_argument("--small", type=int, default=4 * 1024 ** 3)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--native", default=os.path.join(os.path.dirname(__file__), "..", "build", "native"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("disk_cost: run as root: the disk is made with ntfs-3g's mount and ntfsresize on a loop device")
    native = os.path.abspath(args.native)
    global MEASURE
    MEASURE = os.path.join(native, "bench", "measure")
    bench = os.path.join(native, "bench")
    hive = os.path.join(bench, f"software-{args.size}mb.hive")
    if not os.path.exists(hive):
        run([os.path.join(bench, "make_big_hive"), hive, str(args.size)])
    print(f"{hive}: {os.path.getsize(hive) / MiB:.0f} MiB")

    disk = os.path.join(bench, f"disk-{args.disk // 1024 ** 3}g-{args.size}mb.img")
    small = os.path.join(bench, f"disk-{args.small // 1024 ** 3}g-{args.size}mb.img")
    stem = disk[:-4]
    # Each image: its name, how qemu-img makes it of a disk, and whether it
    # is stored plain.
    kinds = [("VHDX", ".vhdx", ["-O", "vhdx", "-o", "subformat=dynamic"], True),
             ("qcow2", ".qcow2", ["-O", "qcow2"], True),
             ("qcow2, compressed", "-c.qcow2", ["-c", "-O", "qcow2"], False),
             ("VMDK, streamOptimized", "-stream.vmdk", ["-O", "vmdk", "-o", "subformat=streamOptimized"], False),
             ("VDI", ".vdi", ["-O", "vdi"], True)]
    images = [(name, stem + suffix, options, plain) for name, suffix, options, plain in kinds]
    small_images = [(name, small[:-4] + suffix, options, plain) for name, suffix, options, plain in kinds]
    e01 = small[:-4] + "-e01"
    wanted = [disk, small, e01 + ".E01"] + [path for _, path, _, _ in images + small_images]
    if not all(os.path.exists(path) for path in wanted):
        volume = os.path.join(bench, f"ntfs-{args.size}mb.volume")
        fragmented_volume(volume, hive)
        for path, size in ((disk, args.disk), (small, args.small)):
            if not os.path.exists(path):
                make_disk(path, volume, size)
        os.remove(volume)
        if not os.path.exists(e01 + ".E01"):
            run(["ewfacquire", "-u", "-q", "-f", "encase6", "-c", "best", "-S", "7EiB", "-t", e01, small])
        for source, kind in ((disk, images), (small, small_images)):
            for _, path, options, _ in kind:
                if not os.path.exists(path):
                    run(["qemu-img", "convert", "-f", "raw", *options, source, path])
    partition = json.loads(run(["sfdisk", "--json", disk]))["partitiontable"]["partitions"][2]
    offset = partition["start"]
    inode = run(["ifind", "-o", str(offset), "-n", "/Windows/System32/config/SOFTWARE", disk]).strip()
    for path in [disk] + [path for _, path, _, _ in images] + [small, e01 + ".E01"]:
        used = os.stat(path).st_blocks * 512
        print(f"{path}: {os.path.getsize(path) / 1024 ** 3:.1f} GiB, {used / MiB:.0f} MiB of it stored")

    offline = os.path.join(native, "dpid2key-offline")
    print(run([offline, disk]).strip(), "(the key, from the raw disk)")
    table = json.loads(run(["sfdisk", "--json", disk]))["partitiontable"]["partitions"]
    ranges = {i + 1: (p["start"] * 512, (p["start"] + p["size"]) * 512) for i, p in enumerate(table)}
    reads, total, twice, shares = program_reads(offline, disk, ranges, hive_clusters(disk, offset, inode))
    print(f"dpid2key-offline's own reads of the raw disk: {total / 1024:.1f} KiB in {reads} reads "
          f"(goals: 64 KiB, 64 reads), {twice} bytes read twice (goal: none)")
    for name, (count, size) in shares.items():
        print(f"  {name:28} {size / 1024:6.1f} KiB in {count} reads")
    seam = {}
    for name, path in [("raw", disk)] + [(name, path) for name, path, _, _ in images] + [("E01 (small)", e01 + ".E01")]:
        counted = run([os.path.join(bench, "disk_read_benchmark"), path])
        seam[name] = int(re.search(r"bytes read: (\d+)", counted).group(1))
        inflated = re.search(r"units inflated: (\d+)", counted).group(1)
        reads = re.search(r"reads: (\d+)", counted).group(1)
        print(f"{name:24} through the seam: {seam[name] / 1024:7.1f} KiB in {reads} reads, {inflated} units inflated")
    for name, _, _, plain in images:
        if plain:
            more = (seam[name] - seam["raw"]) / 1024
            print(f"{name:24} {more:+.1f} KiB beside the raw disk (goal: at most +96)")

    copy = os.path.join(bench, "by-hand.SOFTWARE")
    raw_copy = os.path.join(bench, "by-hand.raw")
    by_hand = (f"icat -o {offset} '{disk}' {inode} > '{copy}' && "
               f"hivexget '{copy}' '{CURRENT_VERSION}' DigitalProductId")
    ours = report("dpid2key-offline, raw disk", [offline, disk], [disk], args.runs)
    hand = report("icat + hivexget, raw disk", ["/bin/sh", "-c", by_hand], [disk], args.runs)
    print(f"warm: {hand / ours:.0f} times faster than by hand on the raw disk")
    for name, path, _, _ in images:
        report(f"dpid2key-offline, {name}", [offline, path], [path], args.runs)
    # The route by hand, on the small disk's images.
    small_offset = json.loads(run(["sfdisk", "--json", small]))["partitiontable"]["partitions"][2]["start"]
    small_inode = run(["ifind", "-o", str(small_offset), "-n", "/Windows/System32/config/SOFTWARE", small]).strip()
    routes = [(name, path, f"rm -f '{raw_copy}' && qemu-img convert -O raw '{path}' '{raw_copy}'")
              for name, path, _, _ in small_images]
    routes.append(("E01", e01 + ".E01", f"rm -f '{raw_copy}' && ewfexport -u -q -f raw -t '{raw_copy[:-4]}' "
                                       f"'{e01}.E01'"))
    for name, path, convert in routes:
        ours = report(f"dpid2key-offline, small {name}", [offline, path], [path], args.runs)
        command = (f"{convert} && icat -o {small_offset} '{raw_copy}' {small_inode} > '{copy}' && "
                   f"hivexget '{copy}' '{CURRENT_VERSION}' DigitalProductId")
        hand = report(f"by hand, small {name}", ["/bin/sh", "-c", command], [path], 1)
        print(f"warm: {hand / ours:.0f} times faster than by hand on the small disk's {name}")
    for path in (copy, raw_copy):
        if os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
