#!/usr/bin/env python3
"""Makes a differencing image (a child) of a parent image, for the tests,
since qemu-img writes none of these kinds: a differencing VHDX (a Hyper-V
checkpoint), a differencing VHD, or a differencing VDI (a VirtualBox
snapshot).

  make_differencing.py FORMAT PARENT PARENT_RAW CHILD_RAW OUT [--name NAME]

FORMAT is vhdx, vhd or vdi; PARENT the parent image of that format (a VHD
made with force_size=on, so that its size is its raw disk's), and
PARENT_RAW its disk as raw bytes; CHILD_RAW the child's disk as raw bytes,
of the same size. OUT is written as qemu-img converts CHILD_RAW, then made
a child of PARENT by setting its fields by hand: the blocks that hold what
the parent holds are left to the parent, the others kept; in a VHD and a
VHDX, a block that differs in some sectors keeps only those (its sector
bitmap says which), so that a reader must take the rest from the parent.
The child records the parent by NAME (default: PARENT's own name) and by
its identity: a VHDX's data write GUID, a VHD's unique id, a VDI's UUID.
The child's disk, read through its parent, is CHILD_RAW byte for byte.
"""

import argparse
import os
import struct
import subprocess
import sys

MiB = 1024 * 1024
SECTOR = 512


def run(command):
    done = subprocess.run(command, capture_output=True)
    if done.returncode != 0:
        sys.exit(f"make_differencing: {' '.join(command)} failed: {done.stderr.decode(errors='replace')}")


def guid_bytes(text):
    """A GUID's bytes as Windows lays them out, from its usual text."""
    plain = bytes.fromhex(text.replace("-", ""))
    return plain[3::-1] + plain[5:3:-1] + plain[7:5:-1] + plain[8:]


def guid_text(raw):
    plain = raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:]
    h = plain.hex()
    return f"{{{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}}}"


def blocks_of(raw, size):
    return [raw[i:i + size] for i in range(0, len(raw), size)]


# VHDX ----------------------------------------------------------------------

BAT_REGION = guid_bytes("2DC27766-F623-4200-9D64-115E9BFD4A08")
METADATA_REGION = guid_bytes("8B7CA206-4790-4B9A-B8FE-575F050F886E")
FILE_PARAMETERS = guid_bytes("CAA16737-FA36-4D43-B3B6-33F0AA44E76B")
PARENT_LOCATOR = guid_bytes("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C")
LOCATOR_TYPE = guid_bytes("B04AEFB7-D19E-4A81-B789-25B8E9445913")


def vhdx_regions(data):
    table = 192 * 1024
    regions = {}
    for i in range(struct.unpack_from("<I", data, table + 8)[0]):
        entry = table + 16 + 32 * i
        regions[bytes(data[entry:entry + 16])] = struct.unpack_from("<QI", data, entry + 16)
    return regions


def vhdx_data_write_guid(data):
    best = None
    for at in (64 * 1024, 128 * 1024):
        sequence = struct.unpack_from("<Q", data, at + 8)[0]
        if data[at:at + 4] == b"head" and (best is None or sequence > best[0]):
            best = (sequence, bytes(data[at + 32:at + 48]))
    return best[1]


def vhdx_items(data, metadata):
    items = {}
    count = struct.unpack_from("<H", data, metadata + 10)[0]
    for i in range(count):
        entry = metadata + 32 + 32 * i
        items[bytes(data[entry:entry + 16])] = (entry, struct.unpack_from("<II", data, entry + 16))
    return items, count


def make_vhdx(parent, parent_raw, child_raw, out, name):
    run(["qemu-img", "convert", "-f", "raw", "-O", "vhdx", "-o", "subformat=dynamic,block_size=1M", child_raw, out])
    data = bytearray(open(out, "rb").read())
    regions = vhdx_regions(data)
    bat, _ = regions[BAT_REGION]
    metadata, _ = regions[METADATA_REGION]
    items, count = vhdx_items(data, metadata)
    entry, (offset, _) = items[FILE_PARAMETERS]
    block_size, flags = struct.unpack_from("<II", data, metadata + offset)
    struct.pack_into("<I", data, metadata + offset + 4, flags | 2)  # HasParent
    ratio = (1 << 23) * SECTOR // block_size

    # The sector bitmap of chunk 0, after the file's last MiB.
    bitmap_at = (len(data) + MiB - 1) // MiB * MiB
    data.extend(bytes(bitmap_at + MiB - len(data)))
    struct.pack_into("<Q", data, bat + 8 * ratio, bitmap_at | 6)
    parent_blocks = blocks_of(open(parent_raw, "rb").read(), block_size)
    child_blocks = blocks_of(open(child_raw, "rb").read(), block_size)
    assert len(child_blocks) <= ratio, "one chunk is enough for a disk of the tests"
    for block, (theirs, ours) in enumerate(zip(parent_blocks, child_blocks)):
        at = bat + 8 * block
        state = struct.unpack_from("<Q", data, at)[0]
        if ours == theirs:
            struct.pack_into("<Q", data, at, 0)  # not present: the parent's
            continue
        if ours == bytes(len(ours)):
            struct.pack_into("<Q", data, at, 2)  # zeros, whatever the parent holds
            continue
        assert state & 7 == 6, "qemu-img stored the block"
        sectors = [ours[i:i + SECTOR] != theirs[i:i + SECTOR] for i in range(0, block_size, SECTOR)]
        if all(sectors):
            continue
        # Partly present: only the sectors that differ are this disk's.
        struct.pack_into("<Q", data, at, (state & ~7) | 7)
        first = block * (block_size // SECTOR)
        for i, differs in enumerate(sectors):
            if differs:
                data[bitmap_at + (first + i) // 8] |= 1 << ((first + i) % 8)

    # The parent locator, in the metadata region's free room.
    keys = [("parent_linkage", guid_text(vhdx_data_write_guid(open(parent, "rb").read()))),
            ("relative_path", ".\\" + name), ("absolute_win32_path", "C:\\Hyper-V\\Virtual Hard Disks\\" + name)]
    locator = bytearray(LOCATOR_TYPE + struct.pack("<HH", 0, len(keys)))
    locator.extend(bytes(12 * len(keys)))
    for i, (key, value) in enumerate(keys):
        k, v = key.encode("utf-16-le"), value.encode("utf-16-le")
        struct.pack_into("<IIHH", locator, 20 + 12 * i, len(locator), len(locator) + len(k), len(k), len(v))
        locator.extend(k + v)
    locator_offset = 512 * 1024
    data[metadata + locator_offset:metadata + locator_offset + len(locator)] = locator
    entry = metadata + 32 + 32 * count
    data[entry:entry + 16] = PARENT_LOCATOR
    struct.pack_into("<III", data, entry + 16, locator_offset, len(locator), 4)
    struct.pack_into("<H", data, metadata + 10, count + 1)
    open(out, "wb").write(data)


# VHD -----------------------------------------------------------------------

def vhd_checksum(block, field):
    return ~sum(b for i, b in enumerate(block) if not field <= i < field + 4) & 0xFFFFFFFF


def make_vhd(parent, parent_raw, child_raw, out, name):
    run(["qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic,force_size=on", child_raw, out])
    data = bytearray(open(out, "rb").read())
    footer = bytearray(data[-512:])
    header_at = struct.unpack_from(">Q", footer, 16)[0]
    bat, = struct.unpack_from(">Q", data, header_at + 16)
    block_size, = struct.unpack_from(">I", data, header_at + 32)
    bitmap = (block_size // SECTOR // 8 + SECTOR - 1) // SECTOR * SECTOR
    body = data[:-512]
    parent_blocks = blocks_of(open(parent_raw, "rb").read(), block_size)
    child_blocks = blocks_of(open(child_raw, "rb").read(), block_size)
    for block, (theirs, ours) in enumerate(zip(parent_blocks, child_blocks)):
        at = bat + 4 * block
        sector = struct.unpack_from(">I", body, at)[0]
        if ours == theirs:
            struct.pack_into(">I", body, at, 0xFFFFFFFF)
            continue
        if sector == 0xFFFFFFFF:
            # qemu-img left a block of zeros unstored; the parent's is not:
            # store it, its bitmap all set.
            sector = len(body) // SECTOR
            body.extend(b"\xff" * (block_size // SECTOR // 8) + bytes(bitmap - block_size // SECTOR // 8))
            body.extend(ours)
            struct.pack_into(">I", body, at, sector)
            continue
        # Only the sectors that differ are this disk's.
        for i in range(block_size // SECTOR):
            if ours[i * SECTOR:(i + 1) * SECTOR] == theirs[i * SECTOR:(i + 1) * SECTOR]:
                body[sector * SECTOR + i // 8] &= ~(0x80 >> (i % 8)) & 0xFF
    # The parent's path, relative, in a sector of its own.
    path = (".\\" + name).encode("utf-16-le")
    locator_at = len(body)
    body.extend(path + bytes(SECTOR - len(path)))
    parent_footer = open(parent, "rb").read()[-512:]
    header = bytearray(body[header_at:header_at + 1024])
    header[40:56] = parent_footer[68:84]
    unicode_name = name.encode("utf-16-be")
    header[64:576] = unicode_name + bytes(512 - len(unicode_name))
    header[576:580] = b"W2ru"
    struct.pack_into(">IIIQ", header, 580, SECTOR, len(path), 0, locator_at)
    struct.pack_into(">I", header, 36, vhd_checksum(header, 36))
    body[header_at:header_at + 1024] = header
    struct.pack_into(">I", footer, 60, 4)
    struct.pack_into(">I", footer, 64, vhd_checksum(footer, 64))
    body[0:512] = footer
    open(out, "wb").write(body + footer)


# VDI -----------------------------------------------------------------------

def make_vdi(parent, parent_raw, child_raw, out, _name):
    run(["qemu-img", "convert", "-f", "raw", "-O", "vdi", child_raw, out])
    data = bytearray(open(out, "rb").read())
    map_at, = struct.unpack_from("<I", data, 340)
    block_size, = struct.unpack_from("<I", data, 376)
    parent_bytes = open(parent, "rb").read()
    parent_blocks = blocks_of(open(parent_raw, "rb").read(), block_size)
    child_blocks = blocks_of(open(child_raw, "rb").read(), block_size)
    for block, (theirs, ours) in enumerate(zip(parent_blocks, child_blocks)):
        at = map_at + 4 * block
        if ours == theirs:
            struct.pack_into("<I", data, at, 0xFFFFFFFF)  # free: the parent's
        elif struct.unpack_from("<I", data, at)[0] == 0xFFFFFFFF:
            struct.pack_into("<I", data, at, 0xFFFFFFFE)  # zeros, whatever the parent holds
    struct.pack_into("<I", data, 76, 4)
    data[424:440] = parent_bytes[392:408]
    data[440:456] = parent_bytes[408:424]
    open(out, "wb").write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("format", choices=["vhdx", "vhd", "vdi"])
    parser.add_argument("parent")
    parser.add_argument("parent_raw")
    parser.add_argument("child_raw")
    parser.add_argument("out")
    parser.add_argument("--name")
    args = parser.parse_args()
    name = args.name or os.path.basename(args.parent)
    {"vhdx": make_vhdx, "vhd": make_vhd, "vdi": make_vdi}[args.format](args.parent, args.parent_raw, args.child_raw,
                                                                        args.out, name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
