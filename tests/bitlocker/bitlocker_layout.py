#!/usr/bin/env python3
"""make_bitlocker_volume's layout held against volumes that Windows made,
field by field, so that the writer writes what Windows writes and not only
what Debian's readers accept.

  bitlocker_layout.py list                               the Windows volumes
  bitlocker_layout.py run IMAGE --images DIR --tool PATH

For each Windows volume (bitlk-images.tar.xz, unpacked in DIR) the writer
makes a volume with the same cipher, sector size, layout and protectors, in
the same order, from a small mkntfs volume. Both are read here the same
way, into facts: the volume header's fields, where the three metadata copies
and the relocated sectors lie relative to one another, each copy's block
header, metadata header and validation, and every entry, nested ones
included, by type, value type, version, key method, protection and size
(with a startup key, the .BEK file too). What differs between two volumes
by nature (GUIDs, times, salts, keys, offsets, the computer's name) is left
out; what the writer does otherwise than Windows is named in the row, with
its reason, and every other fact must be the same.
"""

import argparse
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bitlocker_fixtures  # noqa: E402

BITLOCKER = bytes.fromhex("3bd66749292ed84a8399f6a339e3d001")
FIXED = {1: 0x0C, 2: 8, 3: 0x1C, 4: 0x0C, 5: 0x24, 6: 0x0C, 8: 0x24, 9: 0x20, 0xF: 0x18}  # value type: fixed part


def u(b, at, width):
    return int.from_bytes(b[at:at + width], "little")


def entries(b, at, end, nested_at=None):
    """The entries between `at` and `end`, each as a tuple of the facts
    that say what Windows would write there."""
    found = []
    while at + 8 <= end:
        size, kind, value, version = struct.unpack_from("<HHHH", b, at)
        if size < 8 or at + size > end:
            found.append(("bad entry", size))
            break
        data = b[at + 8:at + size]
        fact = [kind, value, version]
        if value == 1:
            fact += [hex(u(data, 0, 2)), len(data) - 4]
        elif value == 2:
            text = data.decode("utf-16-le", errors="replace").rstrip("\0")
            fact.append(text if kind != 7 else "(the description)")
        elif value == 3:
            fact += [hex(u(data, 0, 2)), entries(b, at + FIXED[3], at + size)]
        elif value == 4:
            fact += [hex(u(data, 0, 2)), entries(b, at + FIXED[4], at + size)]
        elif value == 5:
            fact.append(f"{len(data) - 28} bytes wrapped")
        elif value == 8:
            fact += [hex(u(data, 24, 2)), hex(u(data, 26, 2)), entries(b, at + FIXED[8], at + size)]
        elif value == 9:
            fact.append(entries(b, at + FIXED[9], at + size))
        elif value == 0xF:
            fact.append(size)
        else:
            fact.append(size)
        found.append(tuple(tuple(x) if isinstance(x, list) else x for x in fact))
        at += size
    return found


def facts(path, bek=None):
    with open(path, "rb") as f:
        image = f.read()
    size = len(image)
    h = image[:512]
    togo = h[3:11] == b"MSWIN4.1"
    got = {}
    got["header: jump, signature"] = (h[0:3].hex(), h[3:11])
    sector = u(h, 11, 2)
    got["header: bytes per sector"] = sector
    for name, at, width in [("reserved sectors", 14, 2), ("FATs", 16, 1), ("root entries", 17, 2),
                            ("sectors (16 bits)", 19, 2), ("media", 21, 1), ("FAT16 sectors", 22, 2),
                            ("FAT32 root cluster", 44, 4), ("FSInfo sector", 48, 2), ("backup boot sector", 50, 2),
                            ("drive number", 64, 1), ("extended boot signature", 66, 1)]:
        got[f"header: {name}"] = u(h, at, width)
    got["header: label and file system"] = h[71:90]
    got["header: 55 AA"] = h[510:512].hex()
    guid_at = 424 if togo else 160
    got["header: identifier GUID"] = h[guid_at:guid_at + 16] == BITLOCKER
    offsets = [u(h, guid_at + 16 + 8 * i, 8) for i in range(3)]
    if togo:
        got["header: sectors per cluster"] = h[13]
        got["header: sectors (32 bits), the volume's"] = u(h, 32, 4) * sector == size
    else:
        got["header: sectors (32 bits)"] = u(h, 32, 4)
        got["header: FAT32 sectors per FAT"] = hex(u(h, 36, 4))
        got["header: serial number"] = u(h, 67, 4)
        got["header: EOW offsets"] = (u(h, 200, 8), u(h, 208, 8))
    copies = [image[o:o + 0x10000] for o in offsets]
    got["copies: three, the same"] = len(set(copies)) == 1
    got["copies: in ascending order, apart"] = offsets == sorted(offsets) and all(
        b - a >= 0x10000 for a, b in zip(offsets, offsets[1:]))
    got["copies: between a fifth and four fifths of the volume"] = all(size // 5 <= o <= size * 4 // 5 for o in offsets)
    b = copies[0]
    size16 = u(b, 8, 2)
    block = size16 * 16
    msize = u(b, 64, 4)
    got["block: signature, version, states"] = (b[0:8], u(b, 10, 2), u(b, 12, 2), u(b, 14, 2))
    got["block: its size counts header and metadata, in 16 bytes"] = block == (64 + msize + 15) // 16 * 16
    got["block: encrypted size, the volume's"] = u(b, 16, 8) == size
    got["block: conversion region"] = u(b, 24, 4)
    got["block: the copies' offsets, the header's"] = [u(b, 32 + 8 * i, 8) for i in range(3)] == offsets
    relocated_at = u(b, 56, 8)
    relocated = u(b, 28, 4) * sector
    got["block: relocated sectors, in bytes"] = relocated
    got["block: relocated sectors, right after the first copy"] = relocated_at == offsets[0] + 0x10000
    got["metadata header: version, header size, the size twice"] = (u(b, 68, 4), u(b, 72, 4), u(b, 76, 4) == msize)
    got["metadata header: method, and beside it"] = (hex(u(b, 100, 2)), hex(u(b, 102, 2)))
    top = entries(b, 112, 64 + msize)
    got["entries"] = top
    # The nonce counts: each AES-CCM's last 4 nonce bytes, below the
    # metadata header's next count.
    counts = []

    def walk(at, end):
        while at + 8 <= end:
            esize, _, value, _ = struct.unpack_from("<HHHH", b, at)
            if esize < 8:
                return
            if value == 5:
                counts.append(u(b, at + 16, 4))
            if value in (3, 4, 8, 9):
                walk(at + FIXED[value], at + esize)
            at += esize
    walk(112, 64 + msize)
    validation = b[block:]
    counts.append(u(validation, 8 + 8 + 8, 4))
    got["metadata header: next nonce count above every one used"] = u(b, 96, 4) > max(counts)
    got["metadata header: no nonce count used twice"] = len(set(counts)) == len(counts)
    for entry in top:
        if entry[:2] == (0xF, 0xF) and entry[3] > 0x18:
            at = b.find(struct.pack("<HHHH", entry[3], 0xF, 0xF, 1), 112)
            ext = b[at + 24:at + entry[3]]
            got["volume header block: its offset and size, the block header's"] = (
                u(b, at + 8, 8), u(b, at + 16, 8)) == (relocated_at, relocated)
            got["its extension: head, flags"] = (u(ext, 0, 2), u(ext, 2, 2), u(ext, 4, 4), hex(u(ext, 8, 8)))
            got["its extension: conversion log"] = (u(ext, 16, 8), u(ext, 24, 4))
            got["its extension: the sector size, twice"] = (u(ext, 28, 4), u(ext, 32, 4)) == (sector, sector)
            got["its extension: known constants"] = (u(ext, 36, 4), u(ext, 40, 4), u(ext, 48, 4), u(ext, 52, 4),
                                                     hex(u(ext, 56, 4)), u(ext, 64, 4), hex(u(ext, 68, 4)),
                                                     u(ext, 72, 4))
            got["its extension: the end of the relocated sectors"] = u(ext, 60, 4) == relocated_at + relocated
    got["validation: the rest of the area"] = u(validation, 0, 2) == 0x10000 - block
    got["validation: version"] = u(validation, 2, 2)
    got["validation: CRC-32 of the block"] = u(validation, 4, 4) == zlib.crc32(b[:block])
    got["validation: its entry"] = struct.unpack_from("<HHHH", validation, 8)
    got["validation: zeros after it"] = not any(validation[8 + 0x50:])
    if bek:
        k = open(bek, "rb").read()
        got[".BEK: size, version, header size, size"] = (u(k, 0, 4) == len(k), u(k, 4, 4), u(k, 8, 4),
                                                           u(k, 12, 4) == len(k))
        got[".BEK: nonce count, method"] = (u(k, 32, 4), u(k, 36, 4))
        got[".BEK: its GUID, a startup key protector's"] = any(
            e[1] == 8 and e[4] == "0x200" and k[16:32] in b for e in top)
        got[".BEK: entries"] = entries(k, 48, len(k))
    return got


class Row:
    def __init__(self, image, options, sector=512, bek=None, differences=()):
        self.image, self.options, self.sector, self.bek = image, options, sector, bek
        self.differences = dict(differences)


PASSWORD = "--password=anaconda"
TABLE = [
    Row("bitlk-aes-xts-128", [PASSWORD, "--recovery-password"],
        differences={"entries": "this Windows 10 build writes no recovery time entry (value type 0x15); later "
                                "builds do, and so does the writer"}),
    Row("bitlk-aes-cbc-128", ["--cipher=cbc-128", PASSWORD, "--recovery-password"],
        differences={"entries": "this Windows 10 build writes no recovery time entry"}),
    Row("bitlk-aes-xts-128-4k", [PASSWORD, "--recovery-password"], sector=4096),
    Row("bitlk-aes-xts-128-startup-key", [PASSWORD, "--recovery-password", "--startup-key"],
        bek="4381F759-C4F8-4DE0-BB61-FC33A831BDA5.BEK",
        differences={"entries": "on this volume the startup key was added after the full volume encryption key; "
                                "the writer writes every protector before it"}),
    Row("bitlk-aes-cbc-elephant-128", ["--layout=windows7", "--cipher=cbc-elephant-128", "--recovery-password",
                                       PASSWORD],
        differences={
            "entries": "on this volume the password was added after the full volume encryption key; the writer "
                       "writes every protector before it",
            "block: relocated sectors, right after the first copy": "Windows 7 put them elsewhere in free space"}),
    Row("bitlk-togo-aes-xts-128", ["--layout=togo", PASSWORD, "--recovery-password"],
        differences={
            "block: relocated sectors, right after the first copy": "To Go put them near the volume's end",
            "its extension: head, flags": "To Go's flags differ (0x848), and their meaning is not known",
            "its extension: conversion log": "To Go keeps a conversion log after the relocated sectors; the "
                                             "writer none",
            "its extension: the end of the relocated sectors": "on To Go it is the end of its conversion log"}),
    Row("bitlk-aes-xts-128-clearkey-only", ["--clear-key"],
        differences={
            "entries": "Windows 11 writes the clear key's protector as entry version 3, which Debian's libbde "
                       "refuses; the writer writes version 1, as Windows 10 does",
            "metadata header: method, and beside it": "Windows 11 leaves 0 beside the method; the writer's "
                                                      "windows10 layout repeats it"}),
]


def compare(case, row, windows, ours):
    for name in sorted(set(windows) | set(ours)):
        if name in row.differences:
            case.check(f"{name}: named as a difference, and one", windows.get(name) != ours.get(name), True)
            continue
        case.check(name, ours.get(name), windows.get(name))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["list", "run"])
    parser.add_argument("image", nargs="?")
    parser.add_argument("--images")
    parser.add_argument("--tool")
    args = parser.parse_args()
    rows = {row.image: row for row in TABLE}
    if args.action == "list":
        print("\n".join(rows))
        return 0
    row = rows[args.image]

    def body(case):
        plain = bitlocker_fixtures.make_plain(case.folder, "plain.img", row.sector)
        volume = os.path.join(case.folder, "volume.img")
        made = bitlocker_fixtures.Made(bitlocker_fixtures.must([case.tool, *row.options, plain, volume],
                                                               text=True).stdout)
        beks = [p[2] for p in made.of("startup-key")]
        windows = facts(os.path.join(args.images, row.image + ".img"),
                        os.path.join(args.images, row.bek) if row.bek else None)
        compare(case, row, windows, facts(volume, beks[0] if row.bek else None))
    return bitlocker_fixtures.run_case(args.tool, body)

if __name__ == "__main__":
    sys.exit(main())
