#!/usr/bin/env python3
"""Writes the fuzz target's first inputs into a corpus folder:
make_seeds.py DIR. Each input starts with the byte that picks what it
fuzzes (0 key extraction, 1 decoder, 2 firmware key table, 3 the printed
report), as product_key_fuzz.cpp reads it."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from key_field import PID, value_body  # noqa: E402

KEY = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T"


def msdm(key=KEY, oem=b"LENOVO"):
    table = bytearray(56) + key.encode()
    table[0:4] = b"MSDM"
    table[4:8] = len(table).to_bytes(4, "little")
    table[10:16] = oem
    table[36:40] = (1).to_bytes(4, "little")
    table[44:48] = (1).to_bytes(4, "little")
    table[52:56] = (29).to_bytes(4, "little")
    table[9] = (-sum(table)) & 0xFF
    return bytes(table)


def value(size=164, version=3):
    """A value with a product id; its size word and key field are left as
    the filler has them, for the fuzzer to vary."""
    return bytes(value_body(size, version, PID))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "product-key-v3": b"\x00\x01" + (7601).to_bytes(4, "little") + bytes(4) + value(),
        "product-key-v4": b"\x00\x01" + (19045).to_bytes(4, "little") + bytes(4) + value(1272, 4),
        "msdm": b"\x02" + msdm(),
        "report": b"\x03\x0f" + bytes([164]) + value() + msdm(),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
