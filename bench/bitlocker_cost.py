#!/usr/bin/env python3
"""What dpid2key-offline costs on a BitLocker volume, beside the same
volume unencrypted.

Makes, in a folder of its own (as root: ntfs-3g places the hive), a sparse
NTFS volume of 1 TiB (mkntfs -Q) holding a SOFTWARE hive, and from it, with
the native build's make_bitlocker_volume --used-space-only, the same
volume encrypted with XTS-AES-128, once with a recovery key and once with
a clear key. Then runs the program RUNS times (default 3) on each and
reports the median wall time, the peak resident memory (GNU time's %M) and
the bytes its preads asked for (strace). Goals: bytes read at most the
plain volume's plus 64 KiB of metadata, at most 8 MiB peak, under a second
(the recovery key's stretch, 1,048,576 rounds of SHA-256, is most of it).

  sudo python3 bench/bitlocker_cost.py [--runs N] [--native DIR]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import key_field  # noqa: E402

KEY = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T"


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def measure(program, runs):
    times, peaks = [], []
    for _ in range(runs):
        # GNU time's peak is the program's own, not the copy of this
        # interpreter that the fork made before exec.
        start = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", *program], capture_output=True, text=True)
        times.append(time.monotonic() - start)
        peaks.append(int(done.stderr.strip().splitlines()[-1]))
        out = done.stdout.encode()
        if out.decode().strip() != KEY:
            sys.exit(f"bitlocker_cost: {program} printed {out!r}")
    with tempfile.NamedTemporaryFile("r") as trace:
        subprocess.run(["strace", "-f", "-e", "trace=pread64", "-o", trace.name, *program], check=True,
                       capture_output=True)
        read = sum(int(m.group(1)) for m in re.finditer(r"pread64\(.*= (\d+)$", trace.read(), re.M))
    return statistics.median(times), max(peaks), read


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--native", default=os.path.join(HERE, "..", "build", "native"))
    args = parser.parse_args()
    native = os.path.abspath(args.native)
    with tempfile.TemporaryDirectory(prefix="dpid2key-bitlocker-cost-") as folder:
        plain = os.path.join(folder, "plain.ntfs")
        with open(plain, "wb") as f:
            f.truncate(1 << 40)
        run(["mkntfs", "-F", "-Q", "-q", plain])
        hive = os.path.join(folder, "SOFTWARE")
        run([os.path.join(native, "make_test_hive"), hive, "--value", "3", bytes(key_field.product_id(KEY)).hex(),
             "--current-build", "7601"])
        mount = os.path.join(folder, "mount")
        os.makedirs(mount)
        run(["ntfs-3g", plain, mount])
        try:
            os.makedirs(os.path.join(mount, "Windows", "System32", "config"))
            run(["cp", hive, os.path.join(mount, "Windows", "System32", "config", "SOFTWARE")])
        finally:
            run(["umount", mount])
        writer = os.path.join(native, "make_bitlocker_volume")
        said = run([writer, "--used-space-only", "--recovery-password", plain, os.path.join(folder, "rk.img")]).stdout
        digits = re.search(r"^protector recovery-password \S+ (\S+)$", said, re.M).group(1)
        key_file = os.path.join(folder, "key.txt")
        with open(key_file, "w") as f:
            f.write(digits + "\n")
        run([writer, "--used-space-only", "--clear-key", plain, os.path.join(folder, "ck.img")])
        program = os.path.join(native, "dpid2key-offline")
        rows = [("plain NTFS", [program, plain]),
                ("XTS-AES-128, recovery key", [program, "--key-file=" + key_file, os.path.join(folder, "rk.img")]),
                ("XTS-AES-128, clear key", [program, os.path.join(folder, "ck.img")])]
        base = None
        for name, command in rows:
            seconds, peak, read = measure(command, args.runs)
            base = read if base is None else base
            print(f"{name:28} {seconds:6.3f} s  {peak / 1024:5.1f} MiB peak  {read:7} bytes read"
                  f"  ({read - base:+} beside plain)")


if __name__ == "__main__":
    main()
