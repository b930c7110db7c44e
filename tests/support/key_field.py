"""Product id values for the test scripts, laid out as Windows stores
DigitalProductId: the scripts' twin of key_field.h.

A key's 25 symbols are digits in base 24 over BCDFGHJKMPQRTVWXY2346789; a
key with an "N" stores the N's position as its leading digit instead, and
sets the N flag. The digits, first digit highest, make one number, stored
little-endian in the 15-byte key field: at byte 52 in a version 3 value, at
808 in any other. The value starts with its size (4 bytes), then its version
word (2 bytes, at 4), and holds the product id text from byte 8: ASCII for
version 3, UTF-16LE for any other.
"""

SYMBOLS = "BCDFGHJKMPQRTVWXY2346789"
N_FLAG = 0x08  # in the key field's last byte
PID = "00330-80000-00000-AA123"


def digits_of(key):
    """The 25 digits a key is stored as: an "N" key leads with its position."""
    plain = key.replace("-", "")
    if "N" in plain:
        position = plain.index("N")
        plain = plain.replace("N", "")
        return [position] + [SYMBOLS.index(c) for c in plain]
    return [SYMBOLS.index(c) for c in plain]


def text_of(digits):
    """A key as printed when no N rule applies to `digits`."""
    plain = "".join(SYMBOLS[d] for d in digits)
    return "-".join(plain[i:i + 5] for i in range(0, 25, 5))


def key_field(key, flag=None):
    """The key field for `key`; the N flag is set for a key with an "N"
    unless `flag` says otherwise."""
    number = 0
    for digit in digits_of(key):
        number = number * 24 + digit
    field = bytearray(number.to_bytes(15, "little"))
    if flag is None:
        flag = "N" in key
    if flag:
        field[14] |= N_FLAG
    return bytes(field)


def value_body(size=164, version=3, pid=None):
    """`size` bytes of filler with the version word at 4 and, from byte 8,
    `pid` in the layout's encoding with its terminating zero, or four digits
    where `pid` is None: a value without its size word and key field."""
    value = bytearray((0x5A ^ (i * 7)) & 0xFF for i in range(size))
    value[4:6] = version.to_bytes(2, "little")
    value[8:12] = b"\x30\x35\x34\x37"
    if pid is not None:
        text = (pid + "\0").encode("ascii" if version == 3 else "utf-16-le")
        value[8:8 + len(text)] = text
    return value


def product_id(key, version=3, size=164, flag=None, pid=None):
    """A whole value of `size` bytes holding `key` (as far as its field
    fits), the size word first."""
    value = value_body(size, version, pid)
    value[0:4] = size.to_bytes(4, "little")
    offset = 52 if version == 3 else 808
    field = key_field(key, flag)
    value[offset:offset + 15] = field[: max(0, size - offset)]
    return bytes(value[:size])
