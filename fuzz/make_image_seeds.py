#!/usr/bin/env python3
"""Writes the image seeds of disk_fuzz into CORPUS: the small GPT disk that
make_disk_seeds wrote there (gpt.img), as qemu-img and ewfacquire write it
in each format they have (qcow2, plain and compressed, VMDK's kinds, VDI,
E01), and as chains and files beside each other, each file after
disk_fuzz's marker: a qcow2 image and its backing file, a VMDK descriptor
and its extent.

  make_image_seeds.py CORPUS
"""

import os
import subprocess
import sys
import tempfile

MARKER = b"\n--dpid2key-file--\n"


def run(command, cwd=None):
    done = subprocess.run(command, capture_output=True, cwd=cwd)
    if done.returncode != 0:
        sys.exit(f"make_image_seeds: {' '.join(command)} failed: {done.stderr.decode(errors='replace')}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    corpus = sys.argv[1]
    disk = os.path.join(corpus, "gpt.img")
    with tempfile.TemporaryDirectory() as folder:
        def convert(name, form, *options):
            out = os.path.join(folder, name)
            run(["qemu-img", "convert", "-f", "raw", "-O", form, *options, disk, out])
            return out

        seeds = {
            "plain.qcow2": [convert("plain.qcow2", "qcow2", "-o", "cluster_size=4k")],
            "compressed.qcow2": [convert("compressed.qcow2", "qcow2", "-c", "-o", "cluster_size=4k")],
            "v2.qcow2": [convert("v2.qcow2", "qcow2", "-o", "compat=0.10,cluster_size=4k")],
            "sparse.vmdk": [convert("sparse.vmdk", "vmdk", "-o", "subformat=monolithicSparse")],
            "stream.vmdk": [convert("stream.vmdk", "vmdk", "-o", "subformat=streamOptimized")],
            "dynamic.vdi": [convert("dynamic.vdi", "vdi")],
        }
        flat = convert("flat.vmdk", "vmdk", "-o", "subformat=monolithicFlat")
        seeds["flat.vmdk"] = [flat, os.path.join(folder, "flat-flat.vmdk")]
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=4k", "-b", "plain.qcow2", "-F", "qcow2",
             "child.qcow2"], cwd=folder)
        run(["qemu-io", "-f", "qcow2", "-c", "write -q -P 0x5a 4096 4096", "child.qcow2"], cwd=folder)
        seeds["child.qcow2"] = [os.path.join(folder, "child.qcow2"), seeds["plain.qcow2"][0]]
        run(["ewfacquire", "-u", "-q", "-f", "encase6", "-c", "best", "-t", os.path.join(folder, "evidence"), disk])
        seeds["evidence.E01"] = [os.path.join(folder, "evidence.E01")]
        for name, files in seeds.items():
            with open(os.path.join(corpus, name), "wb") as out:
                out.write(MARKER.join(open(path, "rb").read() for path in files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
