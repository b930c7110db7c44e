#!/usr/bin/env python3
"""dpid2key.exe as a user runs it, under Wine.

Each case sets DigitalProductId (and the Windows version Wine reports)
through Wine's own reg.exe, runs the program with its output going to
files, and compares what it printed byte for byte, and its exit status.
Expected keys come from the case's own key text, laid out into a value by
tests/support/key_field.py.

  wine_e2e.py list [--wow64]           names of the cases; with --wow64, the
                                       x86 program's own too
  wine_e2e.py start --prefix DIR       makes the prefix, starts one server
  wine_e2e.py run CASE --prefix DIR --exe PATH
  wine_e2e.py agree CASE --prefix DIR --exe PATH --native DIR
                                       the offline program, on a hive with the
                                       same value and build, says the same
  wine_e2e.py path CASE --prefix DIR --exe PATH --native DIR
                                       dpid2key.exe PATH on hives made by the
                                       native build's make_test_hive, put into
                                       the prefix's drive C:
  wine_e2e.py serial                   names of the path cases that change the
                                       prefix's registry for every run: they
                                       run alone
  wine_e2e.py wow64-paths              names of the x86 program's runs on the
                                       prefix's own system folders
  wine_e2e.py wow64-path CASE --prefix DIR --exe PATH --native DIR
                                       one of them: hives put into the prefix's
                                       System32 and SysWOW64
  wine_e2e.py stop --prefix DIR        stops the server
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from key_field import PID, SYMBOLS, digits_of, product_id, text_of  # noqa: E402

# The version the program reports: the project's, which ctest passes on
# (tests/product/CMakeLists.txt).
VERSION = os.environ.get("DPID2KEY_VERSION", "")
CURRENT_VERSION = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion"


def no_key(reason):
    return 1, b"\r\n", ("dpid2key: no product key: " + reason + "\r\n").encode()


def key_line(key, notes=(), status=0):
    """The key's line and its notes; status 1 for a public key, which is no
    license, without another key beside it."""
    return status, (key + "\r\n").encode(), "".join(f"dpid2key: {note}\r\n" for note in notes).encode()


def lines(*texts):
    return "".join(text + "\r\n" for text in texts).encode()


USAGE = lines(
    "usage: dpid2key [--all | --json] [--firmware] [PATH]",
    "       dpid2key --help | --version",
    "Prints the product key of this Windows, and whether it is a public key or the",
    "firmware holds another; with PATH, of an installation that is not running (its",
    "root, such as D:\\, or its SOFTWARE hive, which is only read).",
    "  --all       one line per source: installed, firmware, previous (Windows.old)",
    "  --json      the same as one JSON object",
    "  --firmware  with PATH, also read this PC's firmware, which is the",
    "              installation's only if it ran on this PC (in Windows' recovery",
    "              environment it is, and the firmware is read without asking)",
    "Also /all, /json, /firmware, /?.",
    "Exit status: 2 if PATH, or the firmware --firmware asks for, cannot be read",
    "(or wrong arguments, or output not written); else 0 if a key that can be the",
    "license was printed (not a public key); else 1.")
# What a usage error prints: the synopsis, and where the rest is.
USAGE_ERROR = lines("usage: dpid2key [--all | --json] [--firmware] [PATH]", "try dpid2key --help")


KEY = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T"
N_KEY = "RF6NJ-7299F-63MVX-GGP2G-G8VMC"
N_FIRST = "NBBBB-BBBBB-BBBBB-BBBBB-BBBBC"
# A key field of zeros: a key removed from the registry, which is no key.
BLANK = "NBBBB-BBBBB-BBBBB-BBBBB-BBBBB"
BLANK_REASON = "the value's key is blank (all zeros): the key may have been removed from the registry"
# N_KEY's field read without the N rule: its leading digit shows as a symbol.
N_KEY_AS_PLAIN = text_of(digits_of(N_KEY))


def with_n_rule(key):
    """The text of `key`'s field read under the N rule: its leading digit is
    the place of the N among the others."""
    digits = digits_of(key)
    plain = "".join(SYMBOLS[d] for d in digits[1:])
    plain = plain[:digits[0]] + "N" + plain[digits[0]:]
    return "-".join(plain[i:i + 5] for i in range(0, 25, 5))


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
# What the installation is, in every case but those of FACTS: set in the
# prefix when it is made (Wine's own values, as they were, but for an
# edition), and brought back after each case that changes them.
BASE_FACTS = {"ProductName": "Windows 7 Professional", "EditionID": "Professional", "CSDVersion": "Service Pack 1",
              "InstallDate": 0x4BE5019A, "CurrentBuild": "7601", "DisplayVersion": None, "ReleaseId": None,
              "UBR": None}
BASE_FACTS_JSON = ('"productName":"Windows 7 Professional","editionId":"Professional","version":"Service Pack 1",'
                   '"revision":null,"installDate":"2010-05-08T06:15:54Z","recovery":null')
JSON_PUBLIC = ('{"program":"dpid2key","version":"' + VERSION + '","installed":{"key":"' + DEFAULT_PRO + '",'
               '"known":{"kind":"default","editions":"Windows 11 Pro / Windows 10 Pro"},"productId":"' + PID + '",'
               '"build":18362,' + BASE_FACTS_JSON + ',"warning":null},"firmware":{"error":"' + NO_FIRMWARE + '"}}')

TOO_SHORT = "the value is too short for its layout ({} bytes, at least {} needed)"
WANTS_KEY = "the registry has no value DigitalProductId"

# name: (Windows version, DigitalProductId as (type, data) or None, arguments, expected)
CASES = {
    "key_win7": ("win7", binary(product_id(KEY)), [], key_line(KEY)),
    "key_win10": ("win10", binary(product_id(N_KEY)), [], key_line(N_KEY)),
    "n_flag_win7": ("win7", binary(product_id(N_KEY)), [], key_line(N_KEY)),
    "no_flag_win7": ("win7", binary(product_id(N_KEY, flag=False)), [], key_line(N_KEY_AS_PLAIN)),
    "no_flag_win10": ("win10", binary(product_id(N_KEY, flag=False)), [], key_line(N_KEY)),
    "n_first_win10": ("win10", binary(product_id(N_FIRST, flag=False)), [], key_line(N_FIRST)),
    "blank_win10": ("win10", binary(product_id(BLANK, flag=False)), [],
                    (1, b"\r\n", lines("dpid2key: no product key: " + BLANK_REASON,
                                       "dpid2key: the firmware's key could not be read: " + NO_FIRMWARE))),
    "blank_with_flag_win7": ("win7", binary(product_id(BLANK)), [],
                             (1, b"\r\n", lines("dpid2key: no product key: " + BLANK_REASON,
                                                "dpid2key: the firmware's key could not be read: " + NO_FIRMWARE))),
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
    "public_key": ("win10", binary(product_id(DEFAULT_PRO, pid=PID)), [], key_line(DEFAULT_PRO, PUBLIC_NOTES, 1)),
    "json": ("win10", binary(product_id(DEFAULT_PRO, pid=PID)), ["--json"], (1, lines(JSON_PUBLIC), b"")),
    "json_slash_no_key": ("win10", binary(bytes(164)), ["/JSON"],
                          (1, lines('{"program":"dpid2key","version":"' + VERSION + '","installed":{"error":"'
                                    + TOO_SHORT.format(164, 823) + '","build":18362,' + BASE_FACTS_JSON
                                    + ',"warning":null},"firmware":{"error":"' + NO_FIRMWARE + '"}}'),
                           b"")),
    "all": ("win7", binary(product_id(KEY)), ["--all"],
            (0, lines(f"installed  {KEY}  Windows 7 Professional Service Pack 1 (build 7601); not a known public key",
                      f"firmware   -                              {NO_FIRMWARE}"), b"")),
    # Wine's Windows 10 is build 18362, which decides the N rule; the
    # installation says of itself that it is build 22631: Windows 11.
    "facts_json": ("win10", binary(product_id(N_KEY)), ["--json"],
                    (0, lines('{"program":"dpid2key","version":"' + VERSION + '","installed":{"key":"' + N_KEY
                              + '","known":null,"productId":null,"build":18362,"productName":"Windows 11 Pro",'
                              '"editionId":"Professional","version":"23H2","revision":2861,'
                              '"installDate":"2023-10-01T12:00:00Z","recovery":null,"warning":null},"firmware":{"error":"'
                              + NO_FIRMWARE + '"}}'), b"")),
    "facts_all": ("win10", binary(product_id(N_KEY)), ["--all"],
                        (0, lines(f"installed  {N_KEY}  Windows 11 Pro 23H2 (build 22631.2861); not a known public key",
                                  f"firmware   -                              {NO_FIRMWARE}"), b"")),
    "help": ("win7", binary(product_id(KEY)), ["/?"], (0, USAGE, b"")),
    "version": ("win7", binary(product_id(KEY)), ["--version"], (0, lines(VERSION), b"")),
    "unknown_option": ("win7", binary(product_id(KEY)), ["--bogus"], (2, b"", USAGE_ERROR)),
    "all_and_json": ("win7", binary(product_id(KEY)), ["/all", "--json"], (2, b"", USAGE_ERROR)),
    "format_text_as_argument": ("win7", binary(product_id(KEY)), ["%s%n"],
                                (2, b"", b"dpid2key: %s%n: no such file\r\n")),
    "reads_64bit_view": ("win7", binary(product_id(N_KEY)), [], key_line(N_KEY)),
}
# What the 32-bit view of the registry holds during a case; removed afterwards.
VIEW32 = {"reads_64bit_view": binary(product_id(KEY))}
# The facts a case sets beside BASE_FACTS, through Wine's own reg.
WINDOWS_11 = {"ProductName": "Windows 10 Pro", "DisplayVersion": "23H2", "UBR": 2861, "InstallDate": 1696161600,
              "CurrentBuild": "22631"}
FACTS = {"facts_json": WINDOWS_11, "facts_all": WINDOWS_11}

# The x86 program's own cases: a 32-bit program on 64-bit Windows (WoW64)
# reads the 32-bit view of the registry unless it asks for the 64-bit one,
# where the installation's DigitalProductId lives. (reads_64bit_view above,
# with a value in each view, is one of them, run for both programs.)
WOW64_CASES = {
    "only_in_64bit_view": ("win7", binary(product_id(KEY)), [], key_line(KEY)),
    "only_in_32bit_view": ("win7", None, [], no_key(WANTS_KEY)),
}
CASES.update(WOW64_CASES)
VIEW32.update({"only_in_64bit_view": None, "only_in_32bit_view": binary(product_id(KEY))})


def wine_tools():
    """The command that starts a Wine program, and the server. Debian's
    wine64 has no preloader to reserve Wine's fixed addresses before anything
    else is mapped, and its loader is linked at 0x7d000000: with the address
    space randomized, the loader's heap (brk, placed anywhere in the GiB
    above it) was seen to cover the shared user data page at 0x7ffe0000, and
    the process then ends at once with status 1, its "failed to map the
    shared user data: c0000018" silenced by WINEDEBUG=-all. Without
    randomization (setarch -R, inherited by the programs it starts) the heap
    follows the loader."""
    loader = next((p for p in ("/usr/lib/wine/wine64", shutil.which("wine64"), shutil.which("wine"))
                   if p and os.access(p, os.X_OK)), None)
    server = next((p for p in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver", shutil.which("wineserver"))
                   if p and os.access(p, os.X_OK)), None)
    if not loader or not server:
        sys.exit("wine_e2e: Wine is not installed (Debian package wine64)")
    setarch = shutil.which("setarch")
    if not setarch:
        sys.exit("wine_e2e: setarch is not installed (Debian package util-linux)")
    return [setarch, "-R", loader], server


def environment(prefix):
    env = dict(os.environ)
    # A UTF-8 locale, in which Wine passes folder names beyond ASCII on as they are.
    env.update(WINEPREFIX=os.path.abspath(prefix), WINEARCH="win64", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY="", LC_ALL="C.UTF-8")
    return env


# Every Wine program and server command this case ran, as (when, what,
# exit status, stdout, stderr, seconds), printed with Wine's state when
# the case fails.
RUNS = []


def wine(prefix, *args, check=True, cwd=None, stdout=None):
    """Runs a Wine program with its output in files, never in pipes that
    Wine's helper processes could hold open; in `cwd`, with standard output
    to the file `stdout` when given."""
    loader, _ = wine_tools()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            open(stdout or os.devnull, "wb") as given:
        began, clock = time.time(), time.monotonic()
        status = subprocess.run([*loader, *args], env=environment(prefix), stdin=subprocess.DEVNULL,
                                stdout=given if stdout else out, stderr=err, cwd=cwd, timeout=120).returncode
        out.seek(0)
        err.seek(0)
        result = status, out.read(), err.read()
        RUNS.append((began, args, *result, time.monotonic() - clock))
    if check and status != 0:
        sys.exit(f"wine_e2e: {' '.join(args)} failed with {status}: {result[2].decode(errors='replace')}")
    return result


def wineserver(prefix, flag):
    """Runs the server with `flag` (its output to /dev/null: a persistent
    server keeps what it was given), and notes its exit status."""
    _, server = wine_tools()
    began = time.time()
    status = subprocess.run([server, flag], env=environment(prefix), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    RUNS.append((began, ("wineserver", flag), status, b"", b"", time.time() - began))
    return status


def start(prefix):
    os.makedirs(prefix, exist_ok=True)
    # A server left behind by a run that was cut short would refuse -p.
    wineserver(prefix, "-k")
    wineserver(prefix, "-w")
    if wineserver(prefix, "-p") != 0:
        sys.exit("wine_e2e: wineserver -p failed")
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        wine(prefix, "wineboot", "-i")
    set_facts(prefix, BASE_FACTS)


def stop(prefix):
    wineserver(prefix, "-k")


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


def set_facts(prefix, facts):
    """Sets the values of CurrentVersion in `facts` (a text, a number, or None
    to remove the value) with one reg import of a file in the prefix."""
    lines_ = ["Windows Registry Editor Version 5.00", "", "[" + CURRENT_VERSION.replace("HKLM", "HKEY_LOCAL_MACHINE") + "]"]
    for name, value in facts.items():
        if value is None:
            lines_.append(f'"{name}"=-')
        elif isinstance(value, int):
            lines_.append(f'"{name}"=dword:{value:08x}')
        else:
            lines_.append(f'"{name}"="{value}"')
    path = os.path.join(os.path.abspath(prefix), "drive_c", "dpid2key-facts.reg")
    with open(path, "w", encoding="utf-16") as f:
        f.write("\r\n".join(lines_) + "\r\n")
    try:
        wine(prefix, "reg", "import", r"C:\dpid2key-facts.reg", "/reg:64")
    finally:
        os.remove(path)


def run_windows_program(name, prefix, exe):
    version, value, arguments, _ = CASES[name]
    wine(prefix, "reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", version, "/f")
    set_product_id(prefix, value)
    if name in VIEW32:
        set_product_id(prefix, VIEW32[name], "/reg:32")
    if name in FACTS:
        set_facts(prefix, FACTS[name])
    try:
        return wine(prefix, os.path.abspath(exe), *arguments, check=False)
    finally:
        if name in VIEW32:
            set_product_id(prefix, None, "/reg:32")
        if name in FACTS:
            set_facts(prefix, BASE_FACTS)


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
    for a hive with the same value and build, with line feeds alone."""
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
    expected = (status, out.replace(b"\r\n", b"\n"),
                err.replace(b"\r\n", b"\n").replace(b"dpid2key:", b"dpid2key-offline:", 1))
    report(name, expected, (offline.returncode, offline.stdout, offline.stderr))


HIVE = r"Windows\System32\config\SOFTWARE"
HIVES = "dpid2key-tests"  # below drive C:


def hive(key, build="7601", version=3, pid=PID, current_version=True, facts=(), dirty_with=None,
         log="SOFTWARE.LOG1"):
    """What make_test_hive puts into a hive: the value for `key`, the build,
    and other values as make_test_hive's arguments (without any, ProductName
    is "Windows 10 Pro"); with `dirty_with`, the hive left dirty, and beside
    it the log `log` whose entry gives it the value for that key."""
    dirty = ["--dirty-with", product_id(dirty_with, version=version, pid=pid).hex(), log] if dirty_with else []
    return {"value": product_id(key, version=version, pid=pid) if key else None, "build": build,
            "current_version": current_version, "facts": list(facts) + dirty}


def link(target):
    """A symbolic link to `target`, beside it, in place of a hive: Wine
    follows such links in its drives."""
    return {"link": target}


# name: ({folder below C:\dpid2key-tests\CASE: hive or link}, arguments with
# {C} for that folder, expected)
RAW_DEVICE_ADVICE = (b"dpid2key reads an installation by its drive letter: give its Windows partition one (Disk "
                     b"Management), then run dpid2key on that\r\n")

PATH_CASES = {
    "root": ({HIVE: hive(KEY)}, ["{C}"], key_line(KEY)),
    "root_with_slash": ({HIVE: hive(KEY)}, ["{C}\\"], key_line(KEY)),
    "hive_file": ({HIVE: hive(KEY)}, ["{C}\\" + HIVE], key_line(KEY)),
    "folder_beyond_ascii": ({"Donn\u00e9es \u65e5\u672c\\" + HIVE: hive(N_KEY, build="19045")},
                            ["{C}\\Donn\u00e9es \u65e5\u672c"], key_line(N_KEY)),
    "all_with_previous": ({HIVE: hive(DEFAULT_PRO), "Windows.old\\" + HIVE: hive(KEY)}, ["--all", "{C}"],
                          (0, lines(f"installed  {DEFAULT_PRO}  Windows 10 Pro (build 7601); public default "
                                    "installation key of Windows 11 Pro / Windows 10 Pro, not a license of its own",
                                    f"previous   {KEY}  Windows 10 Pro (build 7601); not a known public key"), b"")),
    "json": ({HIVE: hive(N_KEY, build="22631")}, ["/json", "{C}"],
             (0, lines('{"program":"dpid2key","version":"' + VERSION + '","installed":{"key":"' + N_KEY
                       + '","known":null,"productId":"' + PID + '","build":22631,"productName":"Windows 11 Pro",'
                       '"editionId":null,"version":null,"revision":null,"installDate":null,"recovery":null,"warning":null}}'), b"")),
    "facts": ({HIVE: hive(N_KEY, build="22631", facts=("--sz", "ProductName", "Windows 10 Pro", "--sz", "EditionID",
                                                       "Professional", "--sz", "DisplayVersion", "23H2", "--dword",
                                                       "UBR", "2861", "--dword", "InstallDate", "1696161600"))},
              ["--all", "{C}"],
              (0, lines(f"installed  {N_KEY}  Windows 11 Pro 23H2 (build 22631.2861); not a known public key"), b"")),
    "public_key_hint": ({HIVE: hive(DEFAULT_PRO)}, ["{C}"],
                        key_line(DEFAULT_PRO, (PUBLIC_NOTES[0], "the license may be in the firmware of the PC this "
                                               "installation ran on: run dpid2key there, without a PATH"), 1)),
    "no_such_folder": ({}, ["{C}\\nowhere"], (2, b"", b"dpid2key: {C}\\nowhere: no such file\r\n")),
    "no_installation": ({"Users\\notes": hive(KEY)}, ["{C}"],
                        (2, b"", b"dpid2key: {C}: no Windows installation in this folder\r\n")),
    "not_software": ({HIVE: hive(None, current_version=False)}, ["{C}"],
                     (1, b"\r\n", b"dpid2key: no product key: the hive has no key Microsoft\\Windows NT\\"
                      b"CurrentVersion: is it the SOFTWARE hive?\r\n")),
    "no_value": ({HIVE: hive(None)}, ["{C}"], no_key(WANTS_KEY)),
    "error_beyond_ascii": ({}, ["{C}\\Donn\u00e9es"], (2, b"", b"dpid2key: {C}\\Donn?es: no such file\r\n")),
    # A dirty hive is read with its log, from the root or the hive file.
    "dirty_root": ({HIVE: hive(KEY, dirty_with=N_KEY)}, ["{C}"], key_line(N_KEY)),
    "dirty_hive_file": ({HIVE: hive(KEY, dirty_with=N_KEY, log="software.log2")}, ["--json", "{C}\\" + HIVE],
                        (0, lines('{"program":"dpid2key","version":"' + VERSION + '","installed":{"key":"' + N_KEY
                                  + '","known":null,"productId":"' + PID + '","build":7601,"productName":"Windows 10 '
                                  'Pro","editionId":null,"version":null,"revision":null,"installDate":null,'
                                  '"recovery":{"format":"new","logs":["software.log2"],"first":2,"last":2},'
                                  '"warning":null}}'), b"")),
    "dirty_all": ({HIVE: hive(KEY, dirty_with=N_KEY)}, ["--all", "{C}"],
                  (0, lines(f"installed  {N_KEY}  Windows 10 Pro (build 7601); not a known public key; recovered "
                            "from its logs"), b"")),
    # "C:" is the current folder on C:, as in a Command Prompt there.
    "drive_of_the_current_folder": ({HIVE: hive(KEY)}, ["C:"], key_line(KEY), {"cwd": True}),
    "held_by_another_program": ({HIVE: hive(KEY)}, ["{C}"],
                                (2, b"", b"dpid2key: {C}: the file is open in another program: close it and try "
                                 b"again\r\n"), {"hold": HIVE}),
    "standard_output_full": ({HIVE: hive(KEY)}, ["{C}"],
                             (2, b"", b"dpid2key: cannot write the key: no space left on the device\r\n"),
                             {"stdout": "/dev/full"}),
    # Cut in its middle, the reason whole: the start, "...", and the end.
    "long_path": ({}, ["{C}\\" + "a" * 200 + "\\" + "b" * 200], None,
                  {"expect": (2, b"dpid2key: {C}\\aaaa", b"...", b"b" * 40 + b": no such file\r\n")}),
    "symbolic_link_loop": ({"loop": link("loop")}, ["{C}\\loop"],
                           (2, b"", b"dpid2key: {C}\\loop: too many levels of symbolic links\r\n")),
    # A device is never read as a hive, whether named as Windows names one
    # or found where the hive would be.
    "device_as_path": ({}, ["NUL"], (2, b"", b"dpid2key: NUL: not a regular file\r\n")),
    "device_as_hive": ({HIVE: link("/dev/zero")}, ["{C}"], (2, b"", b"dpid2key: {C}: not a regular file\r\n")),
    # A whole disk by either prefix, and a volume's device, are named with
    # the way to read them; nothing is named by an empty label.
    "whole_disk_by_the_other_prefix": ({}, ["\\\\?\\PhysicalDrive0"],
                                       (2, b"", b"dpid2key: \\\\?\\PhysicalDrive0: a whole disk: " + RAW_DEVICE_ADVICE)),
    "volume_device": ({}, ["\\\\.\\C:"], (2, b"", b"dpid2key: \\\\.\\C:: a volume's device: " + RAW_DEVICE_ADVICE)),
    "empty_path": ({}, [""], (2, b"", b"dpid2key: an empty path\r\n")),
    # The same exit status in every form: 2 for a PATH that cannot serve.
    "all_no_such_folder": ({}, ["--all", "{C}\\nowhere"],
                           (2, lines("installed  -                              {C}\\nowhere: no such file"), b"")),
    "json_held_by_another_program": ({HIVE: hive(KEY)}, ["--json", "{C}"],
                                     (2, lines('{"program":"dpid2key","version":"' + VERSION + '","installed":'
                                               '{"error":"{CJ}: the file is open in another program: close it and '
                                               'try again"}}'), b""), {"hold": HIVE}),
    "version_output_full": ({}, ["--version"],
                            (2, b"", b"dpid2key: cannot write the version: no space left on the device\r\n"),
                            {"stdout": "/dev/full"}),
    # A build that is there but cannot be read decides no N rule: the key
    # as without one, and a note with its other text.
    "build_unreadable": ({HIVE: hive(KEY, build="19045", facts=("--unreadable", "CurrentBuild"))}, ["{C}"],
                         key_line(KEY, ("the installation's build could not be read: the key is shown as Windows 7 "
                                        "and earlier read it; Windows 8 and later read it as " + with_n_rule(KEY),))),
    "dirty_without_logs": ({HIVE: hive(KEY, facts=("--dirty",))}, ["{C}"],
                           key_line(KEY, ("the hive is dirty and has no logs beside it",))),
    "windows_100": ({HIVE: hive(N_KEY, build="22631", facts=("--sz", "ProductName", "Windows 100 Pro"))},
                    ["--all", "{C}"],
                    (0, lines(f"installed  {N_KEY}  Windows 100 Pro (build 22631); not a known public key"), b"")),
    # This PC's firmware beside a PATH: on request, and in the recovery
    # environment, where the disk is this PC's (Wine gives no access to it).
    # Asked for and not read, it makes the status 2, as a PATH would.
    "firmware_beside_path": ({HIVE: hive(DEFAULT_PRO)}, ["--firmware", "{C}"],
                             key_line(DEFAULT_PRO, (PUBLIC_NOTES[0], "the firmware's key could not be read: "
                                                    + NO_FIRMWARE), 2)),
    "all_firmware_beside_path": ({HIVE: hive(KEY)}, ["--all", "/firmware", "{C}"],
                                 (2, lines(f"installed  {KEY}  Windows 10 Pro (build 7601); not a known public key",
                                           f"firmware   -                              {NO_FIRMWARE}"), b"")),
    "recovery_environment_all": ({HIVE: hive(KEY)}, ["--all", "{C}"],
                                 (0, lines(f"installed  {KEY}  Windows 10 Pro (build 7601); not a known public key",
                                           f"firmware   -                              {NO_FIRMWARE}"), b""),
                                 {"mini_nt": True}),
}
# The key that tells Windows it is its recovery environment (WinRE, WinPE).
MINI_NT = r"HKLM\SYSTEM\CurrentControlSet\Control\MiniNT"


def path_case(name, prefix, exe, native, hold=None):
    """dpid2key.exe on hives put into the prefix's drive C: the folder of the
    case, its hives made by make_test_hive and its links, removed afterwards."""
    if not native or not os.path.exists(os.path.join(native, "make_test_hive")):
        sys.exit(f"wine_e2e: no make_test_hive in {native}: build the native preset first")
    files, arguments, expected_, how = (*PATH_CASES[name], {})[:4]
    top = os.path.join(os.path.abspath(prefix), "drive_c", HIVES, name)
    held = None
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(top)
    try:
        for relative, contents in files.items():
            path = os.path.join(top, *relative.split("\\"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if "link" in contents:
                os.symlink(contents["link"], path)
                continue
            make = [os.path.join(native, "make_test_hive"), path, "--current-build", contents["build"]]
            if contents["value"] is not None:
                make += ["--value", "3", contents["value"].hex()]
            if not contents["current_version"]:
                make.append("--no-current-version")
            make += contents["facts"]
            subprocess.run(make, check=True)
        folder = f"C:\\{HIVES}\\{name}"
        before = tree(top)
        if "hold" in how:
            held = hold_file(prefix, hold, folder + "\\" + how["hold"], os.path.join(top, "held"))
        if how.get("mini_nt"):
            wine(prefix, "reg", "add", MINI_NT, "/f", "/reg:64")
        try:
            got = wine(prefix, os.path.abspath(exe), *(a.replace("{C}", folder) for a in arguments), check=False,
                       cwd=top if how.get("cwd") else None, stdout=how.get("stdout"))
        finally:
            if how.get("mini_nt"):
                wine(prefix, "reg", "delete", MINI_NT, "/f", "/reg:64")
        if tree(top) != before:
            sys.exit(f"{name}: the files changed: {sorted(before)}")
    finally:
        if held:
            held.kill()
            held.wait()
        shutil.rmtree(top, ignore_errors=True)
    if "expect" in how:
        status, start, middle, end = how["expect"]
        start = start.replace(b"{C}", folder.encode())
        failures = [what for what, bad in (("exit status", got[0] != status), ("stdout", got[1] != b""),
                                           ("stderr's start", not got[2].startswith(start)),
                                           ("stderr's mark of the cut", middle not in got[2]),
                                           ("stderr's end", not got[2].endswith(end))) if bad]
        for failure in failures:
            print(f"{name}: {failure}: {got!r}")
        if failures:
            sys.exit(1)
        print(f"{name}: {got!r}")
        return
    status, out, err = expected_
    # {C} as it prints, {CJ} as JSON escapes it.
    placed = [(b"{CJ}", folder.replace("\\", "\\\\").encode()), (b"{C}", folder.encode())]
    for marker, text in placed:
        out, err = out.replace(marker, text), err.replace(marker, text)
    report(name, (status, out, err), got)


def tree(top):
    """Every file below `top` (but the hold helper's marker) with its bytes,
    and every link with its target."""
    files = {}
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                files[os.path.relpath(path, top)] = ("link", os.readlink(path))
            elif name != "held":
                with open(path, "rb") as f:
                    files[os.path.relpath(path, top)] = f.read()
    return files


def hold_file(prefix, helper, path, marker):
    """Starts `helper` holding the file `path` (a Windows path) open without
    sharing it, and waits until it holds it (it makes `marker`)."""
    if not helper or not os.path.exists(helper):
        sys.exit(f"wine_e2e: no hold_file helper at {helper}")
    loader, _ = wine_tools()
    windows_marker = "C:\\" + os.path.relpath(marker, os.path.join(os.path.abspath(prefix), "drive_c")).replace("/", "\\")
    held = subprocess.Popen([*loader, os.path.abspath(helper), path, windows_marker], env=environment(prefix),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if os.path.exists(marker):
            return held
        if held.poll() is not None:
            sys.exit(f"wine_e2e: hold_file ended with {held.returncode} before it held {path}")
        time.sleep(0.1)
    held.kill()
    sys.exit(f"wine_e2e: hold_file did not hold {path} in 30 s")


# The x86 program on the prefix's own system folders. WoW64's file system
# redirector shows a 32-bit program C:\windows\syswow64 where it names
# C:\windows\system32, Wine's as Windows' does: the program turns that off
# for its reads, so that the hive it reads is System32's, whether named or
# found below C:\. Each case's files, below drive C:, are made for the run
# and removed after it; the cases take turns (tests/product/CMakeLists.txt).
SYSTEM_HIVES = {"windows\\system32\\config\\SOFTWARE": hive(KEY),
                "windows\\syswow64\\config\\SOFTWARE": hive(N_KEY, build="19045")}
# name: ({file below C:\: hive}, arguments, expected)
WOW64_PATH_CASES = {
    "system32_hive_named": (SYSTEM_HIVES, ["C:\\Windows\\System32\\config\\SOFTWARE"], key_line(KEY)),
    "system32_hive_below_root": (SYSTEM_HIVES, ["C:\\"], key_line(KEY)),
    "system32_hive_all": (SYSTEM_HIVES, ["--all", "c:\\windows\\system32\\config\\software"],
                          (0, lines(f"installed  {KEY}  Windows 10 Pro (build 7601); not a known public key"), b"")),
}


def wow64_path_case(name, prefix, exe, native):
    """dpid2key.exe on hives put into the prefix's system folders, which
    hold none of their own (one left by a run cut short is written over):
    the files and the folders made for them are removed afterwards, and
    nothing else there is touched."""
    if not native or not os.path.exists(os.path.join(native, "make_test_hive")):
        sys.exit(f"wine_e2e: no make_test_hive in {native}: build the native preset first")
    files, arguments, expected = WOW64_PATH_CASES[name]
    drive = os.path.join(os.path.abspath(prefix), "drive_c")
    made = []  # files, then the folders made for them, deepest first, in the order they go
    try:
        for relative, contents in files.items():
            path = os.path.join(drive, *relative.split("\\"))
            folders = []
            folder = os.path.dirname(path)
            while not os.path.isdir(folder):
                folders.append(folder)
                folder = os.path.dirname(folder)
            for folder in reversed(folders):
                os.mkdir(folder)
            made[:0] = [path, *folders]
            subprocess.run([os.path.join(native, "make_test_hive"), path, "--current-build", contents["build"],
                            "--value", "3", contents["value"].hex()], check=True)
        def contents():
            hives = {}
            for path in made:
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        hives[path] = f.read()
            return hives
        before = contents()
        got = wine(prefix, os.path.abspath(exe), *arguments, check=False)
        if contents() != before:
            sys.exit(f"{name}: the hives changed")
    finally:
        for path in made:
            if os.path.isdir(path):
                os.rmdir(path)
            elif os.path.lexists(path):
                os.remove(path)
    report(name, expected, got)


def wine_state(prefix):
    """What a failing case prints beside its runs: the Wine programs it ran,
    the processes of its prefix, its server's folder, the prefix's files and
    the values the cases set, as Wine has them now."""
    print("wine_e2e: the Wine programs this case ran:")
    for began, args, status, out, err, seconds in RUNS:
        when = time.strftime("%H:%M:%S", time.gmtime(began)) + f".{int(began * 1000) % 1000:03d}"
        print(f"  {when} ({seconds:.2f} s) {' '.join(args)}: exit {status}, stdout {out!r}, stderr {err!r}")
    if not prefix:
        return
    prefix = os.path.abspath(prefix)
    print(f"wine_e2e: the processes of {prefix}:")
    for pid in sorted((p for p in os.listdir("/proc") if p.isdigit()), key=int):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"WINEPREFIX={prefix}".encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        print(f"  {pid} (parent {fields[1]}, state {fields[0]}, started at tick {fields[19]}): {command}")
    if os.path.isdir(prefix):
        # Wine's own place, or Debian's: a folder in the temporary folder
        # that the prefix's file "wineserver" names.
        info = os.stat(prefix)
        tops = [f"/tmp/.wine-{os.getuid()}", f"/run/user/{os.getuid()}/wine"]
        if os.path.isfile(os.path.join(prefix, "wineserver")):
            with open(os.path.join(prefix, "wineserver")) as f:
                tops.append(os.path.join(os.environ.get("TMPDIR", "/tmp"), f.read().strip()))
        for top in tops:
            server = os.path.join(top, f"server-{info.st_dev:x}-{info.st_ino:x}")
            if os.path.isdir(server):
                print(f"wine_e2e: the server's folder {server}: {sorted(os.listdir(server))}")
        for name in ("system.reg", "user.reg", ".update-timestamp"):
            path = os.path.join(prefix, name)
            if os.path.exists(path):
                print(f"wine_e2e: {name}: modified {time.strftime('%H:%M:%S', time.gmtime(os.stat(path).st_mtime))}")
    for key, value in ((r"HKCU\Software\Wine", "Version"), (CURRENT_VERSION, "DigitalProductId"),
                       (CURRENT_VERSION, "CurrentBuild")):
        status, out, err = wine(prefix, "reg", "query", key, "/v", value, "/reg:64", check=False)
        print(f"wine_e2e: now {key} {value}: exit {status}, {out!r} {err!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("list", "paths", "serial", "start", "run", "agree", "path",
                                            "wow64-paths", "wow64-path", "stop"))
    parser.add_argument("case", nargs="?")
    parser.add_argument("--prefix")
    parser.add_argument("--exe")
    parser.add_argument("--native", help="the native build, with dpid2key-offline and make_test_hive")
    parser.add_argument("--hold", help="the hold_file helper, for the run on a hive another program holds")
    parser.add_argument("--wow64", action="store_true", help="list the x86 program's own cases too")
    args = parser.parse_args()
    if args.command in ("run", "agree", "path", "wow64-path") and not VERSION:
        sys.exit("wine_e2e: DPID2KEY_VERSION is not set: ctest sets it to the project's version")
    try:
        dispatch(parser, args)
    except SystemExit as failure:
        if failure.code not in (None, 0):
            print(failure.code if isinstance(failure.code, str) else "wine_e2e: the case failed", flush=True)
            wine_state(args.prefix)
            sys.exit(failure.code if isinstance(failure.code, int) else 1)
        raise
    except Exception:
        traceback.print_exc(file=sys.stdout)
        wine_state(args.prefix)
        sys.exit(1)


def dispatch(parser, args):
    if args.command == "list":
        print(";".join(name for name in CASES if args.wow64 or name not in WOW64_CASES))
    elif args.command == "wow64-paths":
        print(";".join(WOW64_PATH_CASES))
    elif args.command == "wow64-path":
        if args.case not in WOW64_PATH_CASES:
            parser.error(f"no case {args.case!r}")
        wow64_path_case(args.case, args.prefix, args.exe, args.native)
    elif args.command == "paths":
        print(";".join(PATH_CASES))
    elif args.command == "serial":
        # Cases that change what every run in the prefix sees: run alone.
        print(";".join(name for name, case in PATH_CASES.items() if len(case) > 3 and case[3].get("mini_nt")))
    elif args.command == "path":
        if args.case not in PATH_CASES:
            parser.error(f"no case {args.case!r}")
        path_case(args.case, args.prefix, args.exe, args.native, args.hold)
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
