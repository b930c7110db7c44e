#!/usr/bin/env python3
"""dpid2key.exe as a user runs it, under Wine.

Each case sets DigitalProductId (and the Windows version Wine reports)
through Wine's own reg.exe, runs the program with its output going to
files, and compares what it printed byte for byte, and its exit status.
Expected keys come from the case's own key text, laid out into a value here.

  wine_e2e.py list                     names of the cases
  wine_e2e.py start --prefix DIR       makes the prefix, starts one server
  wine_e2e.py run CASE --prefix DIR --exe PATH
  wine_e2e.py agree CASE --prefix DIR --exe PATH --native DIR
                                       the offline program, on a hive with the
                                       same value and build, says the same
  wine_e2e.py stop --prefix DIR        stops the server
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

SYMBOLS = "BCDFGHJKMPQRTVWXY2346789"
CURRENT_VERSION = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion"
N_FLAG = 0x08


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


def product_id(key, version=3, size=164, flag=None, pid=None):
    value = bytearray((0x5A ^ (i * 7)) & 0xFF for i in range(size))
    value[0:4] = size.to_bytes(4, "little")
    value[4:6] = version.to_bytes(2, "little")
    value[8:12] = b"\x30\x35\x34\x37"
    if pid is not None:
        text = (pid + "\0").encode("ascii" if version == 3 else "utf-16-le")
        value[8:8 + len(text)] = text
    offset = 52 if version == 3 else 808
    field = key_field(key, flag)
    value[offset:offset + 15] = field[: max(0, size - offset)]
    return bytes(value[:size])


def no_key(reason):
    return 1, b"\r\n", ("dpid2key: no product key: " + reason + "\r\n").encode()


def key_line(key, notes=()):
    return 0, (key + "\r\n").encode(), "".join(f"dpid2key: {note}\r\n" for note in notes).encode()


def lines(*texts):
    return "".join(text + "\r\n" for text in texts).encode()


USAGE = lines(
    "usage: dpid2key [--all | --json]",
    "       dpid2key --help | --version",
    "Prints the product key of this Windows, from the registry value DigitalProductId,",
    "and says on standard error whether it is a public key or the firmware holds another.",
    "  --all   one line per source of a key: installed, firmware",
    "  --json  the same as one JSON object",
    "/all, /json and /? are taken too. Exit status: 0 key printed (--all, --json: some",
    "source gave a key), 1 no key, 2 wrong arguments.")


KEY = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T"
N_KEY = "RF6NJ-7299F-63MVX-GGP2G-G8VMC"
N_FIRST = "NBBBB-BBBBB-BBBBB-BBBBB-BBBBB"
# N_KEY's field read without the N rule: its leading digit shows as a symbol.
N_KEY_AS_PLAIN = text_of(digits_of(N_KEY))


def zero_word():
    value = bytearray(product_id(KEY))
    value[8:12] = bytes(4)
    return bytes(value)


def binary(value):
    return ("REG_BINARY", value)


# A public default installation key. Wine gives no access to the firmware's tables,
# and its "win10" is build 18362.
DEFAULT_PRO = "VK7JG-NPHTM-C97JM-9MPGT-3V66T"
PUBLIC_NOTES = ("this is the public default installation key of Windows 11 Pro / Windows 10 Pro, not a license of its own",
                "the firmware's key could not be read: this system gives no access to its firmware tables")
NO_FIRMWARE = "this system gives no access to its firmware tables"
PID = "00330-80000-00000-AA123"
JSON_PUBLIC = ('{"program":"dpid2key","version":"1.0.0.4","installed":{"key":"' + DEFAULT_PRO + '","known":'
               '{"kind":"default","editions":"Windows 11 Pro / Windows 10 Pro"},"productId":"' + PID + '",'
               '"build":18362,"warning":null},"firmware":{"error":"' + NO_FIRMWARE + '"}}')

TOO_SHORT = "the value is too short for its layout ({} bytes, at least {} needed)"
WANTS_KEY = "registry error 2 (the key or value does not exist)"

# name: (Windows version, DigitalProductId as (type, data) or None, arguments, expected)
CASES = {
    "key_win7": ("win7", binary(product_id(KEY)), [], key_line(KEY)),
    "key_win10": ("win10", binary(product_id(N_KEY)), [], key_line(N_KEY)),
    "n_flag_win7": ("win7", binary(product_id(N_KEY)), [], key_line(N_KEY)),
    "no_flag_win7": ("win7", binary(product_id(N_KEY, flag=False)), [], key_line(N_KEY_AS_PLAIN)),
    "no_flag_win10": ("win10", binary(product_id(N_KEY, flag=False)), [], key_line(N_KEY)),
    "n_first_win10": ("win10", binary(product_id(N_FIRST, flag=False)), [], key_line(N_FIRST)),
    "version4_at_808": ("win10", binary(product_id(N_KEY, version=4, size=1272)), [], key_line(N_KEY)),
    "version3_66_bytes": ("win7", binary(product_id(KEY, size=66)), [], no_key(TOO_SHORT.format(66, 67))),
    "version3_67_bytes": ("win7", binary(product_id(KEY, size=67)), [], key_line(KEY)),
    "version4_822_bytes": ("win7", binary(product_id(KEY, version=4, size=822)), [], no_key(TOO_SHORT.format(822, 823))),
    "version4_823_bytes": ("win7", binary(product_id(KEY, version=4, size=823)), [], key_line(KEY)),
    "version3_823_bytes": ("win7", binary(product_id(KEY, size=823)), [], key_line(KEY)),
    "zero_word": ("win7", binary(zero_word()), [], no_key("the value holds no product id")),
    "wine_default": ("win10", binary(bytes(164)), [], no_key(TOO_SHORT.format(164, 823))),
    "reg_sz": ("win7", ("REG_SZ", KEY), [], no_key("the value is not binary")),
    "empty_binary": ("win7", binary(b""), [], no_key("the value is empty")),
    "missing_value": ("win7", None, [], no_key(WANTS_KEY)),
    "public_key": ("win10", binary(product_id(DEFAULT_PRO, pid=PID)), [], key_line(DEFAULT_PRO, PUBLIC_NOTES)),
    "json": ("win10", binary(product_id(DEFAULT_PRO, pid=PID)), ["--json"], (0, lines(JSON_PUBLIC), b"")),
    "json_slash_no_key": ("win10", binary(bytes(164)), ["/JSON"],
                          (1, lines('{"program":"dpid2key","version":"1.0.0.4","installed":{"error":"'
                                    + TOO_SHORT.format(164, 823) + '"},"firmware":{"error":"' + NO_FIRMWARE + '"}}'),
                           b"")),
    "all": ("win7", binary(product_id(KEY)), ["--all"],
            (0, lines(f"installed  {KEY}  the installation's key, not a known public key",
                      f"firmware   -                              {NO_FIRMWARE}"), b"")),
    "help": ("win7", binary(product_id(KEY)), ["/?"], (0, USAGE, b"")),
    "version": ("win7", binary(product_id(KEY)), ["--version"], (0, lines("1.0.0.4"), b"")),
    "unknown_option": ("win7", binary(product_id(KEY)), ["--bogus"], (2, b"", USAGE)),
    "all_and_json": ("win7", binary(product_id(KEY)), ["/all", "--json"], (2, b"", USAGE)),
    "format_text_as_argument": ("win7", binary(product_id(KEY)), ["%s%s"], (2, b"", USAGE)),
    "reads_64bit_view": ("win7", binary(product_id(N_KEY)), [], key_line(N_KEY)),
}
# What the 32-bit view of the registry holds during a case; removed afterwards.
VIEW32 = {"reads_64bit_view": binary(product_id(KEY))}


def wine_tools():
    loader = next((p for p in ("/usr/lib/wine/wine64", shutil.which("wine64"), shutil.which("wine"))
                   if p and os.access(p, os.X_OK)), None)
    server = next((p for p in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver", shutil.which("wineserver"))
                   if p and os.access(p, os.X_OK)), None)
    if not loader or not server:
        sys.exit("wine_e2e: Wine is not installed (Debian package wine64)")
    return loader, server


def environment(prefix):
    env = dict(os.environ)
    env.update(WINEPREFIX=os.path.abspath(prefix), WINEARCH="win64", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY="")
    return env


def wine(prefix, *args, check=True):
    """Runs a Wine program with its output in files, never in pipes that
    Wine's helper processes could hold open."""
    loader, _ = wine_tools()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run([loader, *args], env=environment(prefix), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, timeout=120).returncode
        out.seek(0)
        err.seek(0)
        result = status, out.read(), err.read()
    if check and status != 0:
        sys.exit(f"wine_e2e: {' '.join(args)} failed with {status}: {result[2].decode(errors='replace')}")
    return result


def start(prefix):
    _, server = wine_tools()
    os.makedirs(prefix, exist_ok=True)
    subprocess.run([server, "-p"], env=environment(prefix), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        wine(prefix, "wineboot", "-i")


def stop(prefix):
    _, server = wine_tools()
    subprocess.run([server, "-k"], env=environment(prefix), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def set_product_id(prefix, value, view="/reg:64"):
    if value is None:
        wine(prefix, "reg", "delete", CURRENT_VERSION, "/v", "DigitalProductId", "/f", view, check=False)
        status, _, _ = wine(prefix, "reg", "query", CURRENT_VERSION, "/v", "DigitalProductId", view, check=False)
        if status == 0:
            sys.exit("wine_e2e: DigitalProductId is still there")
        return
    kind, data = value
    text = data.hex() if kind == "REG_BINARY" else data
    wine(prefix, "reg", "add", CURRENT_VERSION, "/v", "DigitalProductId", "/t", kind, "/d", text, "/f", view)


def run_windows_program(name, prefix, exe):
    version, value, arguments, _ = CASES[name]
    wine(prefix, "reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", version, "/f")
    set_product_id(prefix, value)
    if name in VIEW32:
        set_product_id(prefix, VIEW32[name], "/reg:32")
    try:
        return wine(prefix, os.path.abspath(exe), *arguments, check=False)
    finally:
        if name in VIEW32:
            set_product_id(prefix, None, "/reg:32")


def report(name, expected, got):
    failures = [f"{what}: expected {want!r}, got {have!r}"
                for what, want, have in zip(("exit status", "stdout", "stderr"), expected, got) if want != have]
    for failure in failures:
        print(f"{name}: {failure}")
    if failures:
        sys.exit(1)
    print(f"{name}: {got[1]!r} {got[2]!r} exit {got[0]}")


def run(name, prefix, exe):
    report(name, CASES[name][3], run_windows_program(name, prefix, exe))


# The build each Windows version that Wine plays stands for: 7601 for
# Windows 7, one above it for Windows 10.
BUILDS = {"win7": "7601", "win10": "19045"}
TYPES = {"REG_BINARY": 3, "REG_SZ": 1}


def agree(name, prefix, exe, native):
    """What the Windows program prints under Wine, the offline program prints
    for a hive with the same value and build, in the manner of a Unix tool:
    no empty line without a key, and line feeds alone."""
    if not native or not os.path.exists(os.path.join(native, "dpid2key-offline")):
        sys.exit(f"wine_e2e: no offline program in {native}: build the native preset first")
    version, value, _, _ = CASES[name]
    status, out, err = run_windows_program(name, prefix, exe)
    hive = os.path.join(os.path.abspath(prefix), f"agree-{name}.hive")
    make = [os.path.join(native, "make_test_hive"), hive, "--current-build", BUILDS[version]]
    if value is not None:
        kind, data = value
        data = data.hex() if kind == "REG_BINARY" else (data + "\0").encode("utf-16-le").hex()
        make += ["--value", str(TYPES[kind]), data]
    subprocess.run(make, check=True)
    try:
        offline = subprocess.run([os.path.join(native, "dpid2key-offline"), hive], capture_output=True, timeout=60)
    finally:
        os.remove(hive)
    expected = (status, out.replace(b"\r\n", b"\n") if status == 0 else b"",
                err.replace(b"\r\n", b"\n").replace(b"dpid2key:", b"dpid2key-offline:", 1))
    report(name, expected, (offline.returncode, offline.stdout, offline.stderr))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("list", "start", "run", "agree", "stop"))
    parser.add_argument("case", nargs="?")
    parser.add_argument("--prefix")
    parser.add_argument("--exe")
    parser.add_argument("--native", help="the native build, with dpid2key-offline and make_test_hive")
    args = parser.parse_args()
    if args.command == "list":
        print(";".join(CASES))
    elif args.command == "start":
        start(args.prefix)
    elif args.command == "stop":
        stop(args.prefix)
    else:
        if args.case not in CASES:
            parser.error(f"no case {args.case!r}")
        if args.command == "agree":
            agree(args.case, args.prefix, args.exe, args.native)
        else:
            run(args.case, args.prefix, args.exe)


if __name__ == "__main__":
    main()
