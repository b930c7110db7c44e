#!/usr/bin/env python3
"""Seeds for bitlocker_fuzz: the header and metadata of each volume that
Windows made (tests/bitlocker/bitlk-images.tar.xz), moved into a volume of
256 KiB: the header, then the three copies' blocks at 64, 128 and 192 KiB,
their offsets rewritten to match.

  make_bitlocker_seeds.py ARCHIVE CORPUS
"""

import struct
import sys
import tarfile

SIZE = 256 * 1024
AREA = 64 * 1024


def seed(image):
    header = bytearray(image.read(512))
    at = 440 if header[3:11] == b"MSWIN4.1" else 176
    copies = struct.unpack_from("<3Q", header, at)
    out = bytearray(SIZE + AREA)
    places = [AREA, 2 * AREA, 3 * AREA]
    struct.pack_into("<3Q", header, at, *places)
    out[0:512] = header
    for copy, place in zip(copies, places):
        image.seek(copy)
        block = bytearray(image.read(4096))
        struct.pack_into("<3Q", block, 32, *places)
        out[place:place + len(block)] = block
    return bytes(out)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with tarfile.open(sys.argv[1]) as archive:
        for member in archive.getmembers():
            if member.name.endswith(".img"):
                name = member.name.rsplit("/", 1)[-1][:-4]
                with open(f"{sys.argv[2]}/{name}", "wb") as f:
                    f.write(seed(archive.extractfile(member)))


if __name__ == "__main__":
    main()
