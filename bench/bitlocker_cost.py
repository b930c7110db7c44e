#!/usr/bin/env python3
"""What dpid2key-offline costs on a BitLocker disk, beside the same disk
unencrypted.

The plain disk is disk_cost.py's, made by its own steps when it is not in
the native build's bench folder already (as root: ntfs-3g and ntfsresize):
a sparse raw disk of DISK bytes (default 1 TiB) with a GPT, EFI system,
Microsoft reserved and an NTFS for the rest, on which the SOFTWARE hive of
SIZE MB (default 170) lies in fragments. Its NTFS (partition 3) is copied
out sparse, encrypted with XTS-AES-128 by the native build's
make_bitlocker_volume --used-space-only (the plain volume's holes stay
holes), once with a recovery key (its saved .TXT beside it) and once with
a clear key, and each put back as partition 3 of a copy of the disk, as
sparse as the plain one.

Then, for the plain disk and each encrypted one: every read the program
makes of the disk file (strace: the reads and their bytes), and the wall
time (median of RUNS, default 5) and peak resident memory, from a cold
cache and a warm one (measure). Goals, on each encrypted disk: bytes read
at most the plain disk's plus 64 KiB of metadata, at most 8 MiB peak, the
whole run under a second (the recovery key's stretch, 1,048,576 rounds of
SHA-256, is most of it). The copies it made are deleted at the end; the
plain disk stays, as disk_cost.py leaves it.

  sudo python3 bench/bitlocker_cost.py [--size MB] [--disk BYTES] [--runs N] [--native DIR]
"""

import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import disk_cost  # noqa: E402

MiB = 1024 * 1024
METADATA_ALLOWANCE = 64 * 1024
PEAK_GOAL = 8 * MiB
SECONDS_GOAL = 1.0


def extents(fd, start, end):
    """The runs of data (offset, length) of the file `fd` in [start, end),
    as SEEK_DATA and SEEK_HOLE find them: a sparse file's holes are skipped."""
    at = start
    while at < end:
        try:
            data = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:
            return
        if data >= end:
            return
        hole = min(os.lseek(fd, data, os.SEEK_HOLE), end)
        yield data, hole - data
        at = hole


def copy_sparse(source, target, start, length, to):
    """Bytes [start, start + length) of `source` to `to` in `target`, data
    runs alone, so that the holes stay holes."""
    with open(source, "rb") as s, open(target, "r+b") as t:
        for at, size in extents(s.fileno(), start, start + length):
            done = 0
            while done < size:
                done += os.copy_file_range(s.fileno(), t.fileno(), size - done, at + done, to + (at - start) + done)


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def plain_disk(args, bench):
    """disk_cost.py's disk, made by its steps when it is not there yet."""
    hive = os.path.join(bench, f"software-{args.size}mb.hive")
    if not os.path.exists(hive):
        disk_cost.run([os.path.join(bench, "make_big_hive"), hive, str(args.size)])
    disk = os.path.join(bench, f"disk-{args.disk // 1024 ** 3}g-{args.size}mb.img")
    if not os.path.exists(disk):
        volume = os.path.join(bench, f"ntfs-{args.size}mb.volume")
        disk_cost.fragmented_volume(volume, hive)
        disk_cost.make_disk(disk, volume, args.disk)
        os.remove(volume)
    return disk


def encrypted_disk(writer, disk, start, length, name, protector):
    """A copy of `disk` whose partition 3 is BitLocker's, and the .TXT of its
    recovery key, if it has one."""
    folder = os.path.join(os.path.dirname(disk), name)
    os.makedirs(folder, exist_ok=True)
    plain = os.path.join(folder, "plain.ntfs")
    sparse_file(plain, length)
    copy_sparse(disk, plain, start, length, 0)
    volume = os.path.join(folder, "bitlocker.volume")
    said = disk_cost.run([writer, "--cipher=xts-128", "--used-space-only", protector, "--recovery-key-file",
                          plain, volume])
    os.remove(plain)
    txt = re.search(r"^recovery-key-file \S+ (.+)$", said, re.M)
    encrypted = os.path.join(folder, "disk.img")
    size = os.path.getsize(disk)
    sparse_file(encrypted, size)
    copy_sparse(disk, encrypted, 0, start, 0)
    copy_sparse(disk, encrypted, start + length, size - start - length, start + length)
    copy_sparse(volume, encrypted, 0, length, start)
    os.remove(volume)
    return folder, encrypted, os.path.join(folder, txt.group(1)) if txt else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=170)
    parser.add_argument("--disk", type=int, default=1024 ** 4)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--native", default=os.path.join(HERE, "..", "build", "native"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bitlocker_cost: run as root: the plain disk is made with ntfs-3g's mount and ntfsresize")
    native = os.path.abspath(args.native)
    bench = os.path.join(native, "bench")
    disk_cost.MEASURE = os.path.join(bench, "measure")
    disk = plain_disk(args, bench)
    partition = json.loads(disk_cost.run(["sfdisk", "--json", disk]))["partitiontable"]["partitions"][2]
    start, length = partition["start"] * 512, partition["size"] * 512

    writer = os.path.join(native, "make_bitlocker_volume")
    offline = os.path.join(native, "dpid2key-offline")
    made = []
    try:
        folder, rk_disk, txt = encrypted_disk(writer, disk, start, length, "bitlocker-recovery-key",
                                              "--recovery-password")
        made.append(folder)
        folder, ck_disk, _ = encrypted_disk(writer, disk, start, length, "bitlocker-clear-key", "--clear-key")
        made.append(folder)
        rows = [("plain disk", [offline, disk], disk),
                ("XTS-AES-128, recovery key", [offline, "--key-file=" + txt, rk_disk], rk_disk),
                ("XTS-AES-128, clear key", [offline, ck_disk], ck_disk)]
        for _, _, path in rows:
            print(f"{path}: {os.path.getsize(path) / 1024 ** 3:.0f} GiB, "
                  f"{os.stat(path).st_blocks * 512 / MiB:.0f} MiB of it stored")
        figures = []
        for name, command, path in rows:
            reads, key = disk_cost.traced_reads(command, path)
            total = sum(size for _, size in reads)
            key = key.strip()
            print(f"{name:28} {key}: {total / 1024:.1f} KiB in {len(reads)} reads of the disk")
            figures.append((name, total, key))
        base_bytes, base_key = figures[0][1], figures[0][2]
        failures = []
        for name, command, path in rows:
            warm = disk_cost.report(name, command, [path], args.runs)
            peak = max(disk_cost.measure(command)[2] for _ in range(args.runs)) * 1024
            if name == rows[0][0]:
                continue
            total, key = next((t, k) for n, t, k in figures if n == name)
            extra = total - base_bytes
            print(f"{name}: {extra:+} bytes beside the plain disk (goal: at most {METADATA_ALLOWANCE:+}), "
                  f"peak {peak / MiB:.1f} MiB (goal: {PEAK_GOAL // MiB}), warm {warm:.3f} s (goal: under "
                  f"{SECONDS_GOAL:.0f})")
            if key != base_key:
                failures.append(f"{name}: printed {key!r}, the plain disk {base_key!r}")
            if extra > METADATA_ALLOWANCE:
                failures.append(f"{name}: {extra} bytes more than the plain disk")
            if peak > PEAK_GOAL:
                failures.append(f"{name}: peak {peak} bytes")
            if warm >= SECONDS_GOAL:
                failures.append(f"{name}: {warm:.3f} s warm")
        for failure in failures:
            print(f"bitlocker_cost: goal missed: {failure}")
        return 1 if failures else 0
    finally:
        for folder in made:
            subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    sys.exit(main())
