#!/usr/bin/env python3
"""Checks what ships: dpid2key.exe and its zip package.

  check_executable.py exe PATH OBJDUMP ARCHITECTURE [LIBRARY...]
                                       the executable's form, imports, size,
                                       version resource and manifest, for
                                       ARCHITECTURE (x64 or x86, as the preset's
                                       toolchain builds), and that the libraries
                                       it is linked from need no constructors
                                       before wmain; prints each
                                       section's size and room
  check_executable.py package ZIP      the package's files and checksum

The version the resource and the manifest must carry is the project's, in
DPID2KEY_VERSION (ctest sets it, tests/product/CMakeLists.txt).
"""

import hashlib
import os
import re
import struct
import subprocess
import sys
import zipfile

# What each architecture's program is: its PE machine type and optional
# header, the processorArchitecture of its manifest, and the stripped
# program's budget, with every feature: 64 KiB for x64 and x86 alike, where
# they may grow as clarity and the words for every path ask. The toolchain's start-up files, which windows/startup.cpp
# replaces, would add a third of the executable again (by startup.cpp's
# count), which this still refuses. windows/SIZE.md keeps what each change made for the
# size measured.
ARCHITECTURES = {
    "x64": {"machine": 0x8664, "magic": 0x20B, "form": "PE32+", "manifest": "amd64", "max_size": 64 * 1024},
    "x86": {"machine": 0x14C, "magic": 0x10B, "form": "PE32", "manifest": "x86", "max_size": 64 * 1024},
}
ALLOWED_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
# GetModuleHandleW and GetProcAddress look up what may not be there: Wine's
# wine_get_version (a terminal under Wine is no window of the program's own,
# windows/console_window.h), and on x86 the calls below.
NEEDED_IMPORTS = {
    "advapi32.dll": {"RegOpenKeyExW", "RegQueryValueExW", "RegCloseKey"},
    "kernel32.dll": {"GetVersion", "GetSystemFirmwareTable", "CreateFileW", "ReadFile", "CloseHandle",
                     "GetModuleHandleW", "GetProcAddress"},
    "msvcrt.dll": {"wprintf", "malloc", "free"},
}
# The x86 program turns WoW64's file system redirection off around its file
# reads, with calls it looks up at run time, as the oldest 32-bit Windows
# have none: imported, they would stop it from starting there.
LOOKED_UP = {"Wow64DisableWow64FsRedirection", "Wow64RevertWow64FsRedirection"}
SUPPORTED_OS = {
    "e2011457-1546-43c5-a5fe-008deee3d3f0",  # Vista
    "35138b9a-5d96-4fbd-8e2d-a2440225f93a",  # 7
    "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",  # 8
    "1f676c76-80e1-4239-95bb-83d0f6d0da78",  # 8.1
    "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a",  # 10 and 11
}

problems = []


def expect(condition, message):
    if not condition:
        problems.append(message)


def check_headers(image, architecture):
    wanted = ARCHITECTURES[architecture]
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    expect(image[pe:pe + 4] == b"PE\0\0", "no PE signature")
    machine, _, _, _, symbols = struct.unpack_from("<HHIII", image, pe + 4)
    expect(machine == wanted["machine"], f"machine {machine:#x}, not {architecture}'s {wanted['machine']:#x}")
    expect(symbols == 0, "not stripped: it has a symbol table")
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    expect(magic == wanted["magic"], f"optional header magic {magic:#x}, not {wanted['form']}")
    subsystem = struct.unpack_from("<H", image, optional + 68)[0]
    expect(subsystem == 3, f"subsystem {subsystem}, not the console")


def check_imports(path, objdump):
    listing = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    imports = {}
    dll = None
    for line in listing.splitlines():
        named = re.match(r"\s*DLL Name: (\S+)", line)
        if named:
            dll = named.group(1).lower()
            imports[dll] = set()
        elif dll and re.match(r"\s*[0-9a-f]+\s+\d+\s+\S+$", line):
            imports[dll].add(line.split()[-1])
        elif not line.strip():
            dll = None
    expect(set(imports) <= ALLOWED_DLLS, f"imports DLLs beyond the system's: {sorted(set(imports) - ALLOWED_DLLS)}")
    for name, functions in NEEDED_IMPORTS.items():
        missing = functions - imports.get(name, set())
        expect(not missing, f"{name} does not provide {sorted(missing)}")
    imported = {f for functions in imports.values() for f in functions}
    expect(not imported & LOOKED_UP, f"imports what it must look up: {sorted(imported & LOOKED_UP)}")
    mingw = [f for functions in imports.values() for f in functions if f.startswith("__mingw")]
    expect(not mingw, f"mingw's own stdio is imported: {mingw}")


def version_string(image, key):
    wide = key.encode("utf-16-le") + b"\0\0"
    at = image.find(wide)
    if at < 0:
        return None
    at += len(wide)
    at += (4 - at % 4) % 4
    end = image.find(b"\0\0", at)
    while end >= 0 and (end - at) % 2:
        end = image.find(b"\0\0", end + 1)
    return image[at:end].decode("utf-16-le")


def check_version(image, version):
    """The file version is `version`'s four numbers, the product version its
    first two."""
    numbers = tuple(int(n) for n in version.split("."))
    product = f"{numbers[0]}.{numbers[1]}"
    at = image.find(struct.pack("<I", 0xFEEF04BD))
    expect(at >= 0, "no version resource")
    if at < 0:
        return
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", image, at + 8)
    file_version = (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF)
    product_version = (product_ms >> 16, product_ms & 0xFFFF)
    expect(file_version == numbers, f"file version {file_version}, not {numbers}")
    expect(product_version == numbers[:2], f"product version {product_version}, not {numbers[:2]}")
    expect(version_string(image, "FileVersion") == version, f"FileVersion string is not {version}")
    expect(version_string(image, "ProductVersion") == product, f"ProductVersion string is not {product}")
    description = version_string(image, "FileDescription") or ""
    expect(description and "\n" not in description, f"FileDescription {description!r}")


def check_manifest(image, version, architecture):
    found = re.search(rb"<assembly.*?</assembly>", image, re.S)
    expect(found, "no application manifest")
    if not found:
        return
    manifest = found.group(0).decode()
    identity = re.search(r'<assemblyIdentity[^>]*\sversion="([^"]*)"', manifest)
    expect(identity and identity.group(1) == version,
           f"manifest's assembly version {identity and identity.group(1)!r}, not {version}")
    processor = re.search(r'<assemblyIdentity[^>]*\sprocessorArchitecture="([^"]*)"', manifest)
    wanted = ARCHITECTURES[architecture]["manifest"]
    expect(processor and processor.group(1) == wanted,
           f"manifest's processorArchitecture {processor and processor.group(1)!r}, not {wanted}")
    expect(re.search(r'requestedExecutionLevel\s+level="asInvoker"', manifest), "manifest does not ask asInvoker")
    ids = set(re.findall(r'supportedOS Id="\{([0-9a-f-]+)\}"', manifest))
    expect(ids == SUPPORTED_OS, f"supportedOS entries {sorted(ids)}")


def check_no_constructors(objdump, libraries):
    """The program starts at its own entry, which runs no constructors: no
    object it is linked from may ask for one."""
    for library in libraries:
        listing = subprocess.run([objdump, "-h", library], check=True, capture_output=True, text=True).stdout
        sections = {line.split()[1] for line in listing.splitlines() if re.match(r"\s+\d+\s", line)}
        wanted = sorted(s for s in sections if s.startswith((".ctors", ".init_array", ".CRT$XC")))
        expect(not wanted, f"{library} asks for constructors: {wanted}")


def sections(image):
    """The image's sections as (name, contents, bytes in the file), and the
    file alignment they are padded to."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    alignment = struct.unpack_from("<I", image, pe + 24 + 36)[0]
    table = pe + 24 + optional_size
    found = []
    for i in range(count):
        name, virtual_size, _, raw_size = struct.unpack_from("<8sIII", image, table + 40 * i)
        found.append((name.rstrip(b"\0").decode("ascii", "replace"), virtual_size, raw_size))
    return found, alignment


def report_sections(image, limit):
    """Prints each section's contents, what it takes of the file, and the
    room it has before its contents take another step of the file
    alignment: what the next change can add there without the file
    growing."""
    found, alignment = sections(image)
    print(f"  {'section':8} {'contents':>8} {'in file':>8}  room to the next {alignment}-byte step")
    for name, contents, in_file in found:
        room = -contents % alignment if contents else 0
        print(f"  {name:8} {contents:8} {in_file:8}  {room}")
    print(f"  the file: {len(image)} bytes of a budget of {limit} ({limit - len(image)} left)")


def check_exe(path, objdump, architecture, libraries=()):
    version = os.environ.get("DPID2KEY_VERSION")
    if not version:
        sys.exit("check_executable: DPID2KEY_VERSION is not set: ctest sets it to the project's version")
    if architecture not in ARCHITECTURES:
        sys.exit(f"check_executable: no architecture {architecture!r}: {' or '.join(ARCHITECTURES)}")
    with open(path, "rb") as f:
        image = f.read()
    limit = ARCHITECTURES[architecture]["max_size"]
    expect(len(image) <= limit, f"{len(image)} bytes, more than {architecture}'s {limit}")
    check_headers(image, architecture)
    check_imports(path, objdump)
    check_version(image, version)
    check_manifest(image, version, architecture)
    check_no_constructors(objdump, libraries)
    print(f"{path}: {architecture}, {len(image)} bytes")
    report_sections(image, limit)


def check_package(path):
    with zipfile.ZipFile(path) as package:
        names = sorted(package.namelist())
        expect(names == ["LICENSE", "README.md", "dpid2key.exe"], f"package holds {names}")
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(path + ".sha256") as f:
        recorded = f.read().split()
    expect(recorded[:1] == [digest], "the SHA-256 sum beside the package does not match it")
    expect(recorded[1:] == [path.rsplit("/", 1)[-1]], f"the sum names {recorded[1:]}")
    print(f"{path}: {names}, sha256 {digest}")


def main():
    if sys.argv[1:2] == ["exe"] and len(sys.argv) >= 5:
        check_exe(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif sys.argv[1:2] == ["package"] and len(sys.argv) == 3:
        check_package(sys.argv[2])
    else:
        sys.exit(__doc__)
    for problem in problems:
        print("problem:", problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
