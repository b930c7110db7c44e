#!/usr/bin/env python3
"""Checks what scripts/release.sh builds.

  check_artifacts.py reproducible [--native DIR]
      clones the commit checked out twice, into folders of different depth,
      builds the release in each at a different time and under a different
      umask, and compares dist/ byte for byte; then checks the artifacts of
      one of them as below.
  check_artifacts.py artifacts DIST [--native DIR]
      SHA256SUMS verifies; the two zips, the tarball and the Debian package
      hold what they should, the package's control fields are right and it
      has no dependencies; the win64 zip's program is x64 and the win32
      one's x86, with the same version resource and the same manifest but
      for its processorArchitecture; the offline program is static, prints
      the key inside an empty chroot that holds nothing but itself and a
      hive, and with an empty environment; its manual page renders without
      a warning.

DIR is the native build, whose make_test_hive writes the test hive. The
version the artifacts must carry is the project's, as the release-linux
preset's configuration beside dist/ holds it.
"""

import argparse
import gzip
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from key_field import PID, product_id  # noqa: E402

KEY = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T"
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

problems = []


def expect(condition, message):
    if not condition:
        problems.append(message)
        print("problem:", message)


def run(command, **options):
    return subprocess.run(command, capture_output=True, **options)


def check_static_binary(binary, native):
    described = run(["file", "-b", binary], text=True).stdout
    expect("statically linked" in described, f"file says {described.strip()!r}, not statically linked")
    with tempfile.TemporaryDirectory() as root:
        # Nothing but the program and a hive: no libraries, no locale, no /dev.
        shutil.copy(binary, os.path.join(root, "dpid2key-offline"))
        subprocess.run([os.path.join(native, "make_test_hive"), os.path.join(root, "SOFTWARE"), "--current-build",
                        "7601", "--value", "3", product_id(KEY, pid=PID).hex()], check=True)
        expect(sorted(os.listdir(root)) == ["SOFTWARE", "dpid2key-offline"], "the chroot holds more than it should")
        chroot = [shutil.which("chroot") or "/usr/sbin/chroot", root, "/dpid2key-offline", "/SOFTWARE"]
        if os.geteuid() != 0:
            chroot = [shutil.which("unshare") or "/usr/bin/unshare", "--user", "--map-root-user", *chroot]
        inside = run(chroot, env={})
        expect((inside.returncode, inside.stdout, inside.stderr) == (0, (KEY + "\n").encode(), b""),
               f"in an empty chroot: {inside}")
        bare = run([os.path.join(root, "dpid2key-offline"), os.path.join(root, "SOFTWARE")], env={})
        expect((bare.returncode, bare.stdout, bare.stderr) == (0, (KEY + "\n").encode(), b""),
               f"with an empty environment: {bare}")


def check_manual(page, version):
    """`man --warnings -l` renders the page without a word on standard error;
    its header names the version."""
    header = page.split(b"\n", 1)[0]
    expect(f'"dpid2key {version}"'.encode() in header, f"the manual page's header {header!r} lacks {version}")
    with tempfile.NamedTemporaryFile(suffix=".1") as copy:
        copy.write(page)
        copy.flush()
        rendered = run(["man", "--warnings", "-l", copy.name], env={**os.environ, "MANWIDTH": "80",
                                                                   "MAN_KEEP_FORMATTING": "0"})
    expect(rendered.returncode == 0 and rendered.stderr == b"", f"man --warnings: {rendered.stderr!r}")
    text = re.sub(rb".\x08", b"", rendered.stdout)  # bold and underline, as overstrikes
    expect(all(word in text for word in (b"EXIT STATUS", b"EXAMPLES", b"--firmware", b"--all", b"--json")),
           "the manual page lacks its exit statuses, examples or options")


# What each zip's program is: its PE machine type, and the architecture its
# manifest names.
WINDOWS_ZIPS = {"win64": (0x8664, "amd64"), "win32": (0x14C, "x86")}


def windows_program(path, name):
    """The program in the zip at `path`, after a check of what the zip holds
    and of the program's machine type."""
    with zipfile.ZipFile(path) as archive:
        expect(archive.namelist() == ["dpid2key.exe", "README.md", "LICENSE"],
               f"the {name} zip holds {archive.namelist()}")
        image = archive.read("dpid2key.exe") if "dpid2key.exe" in archive.namelist() else b""
    machine = struct.unpack_from("<H", image, struct.unpack_from("<I", image, 0x3C)[0] + 4)[0] if image else None
    expect(machine == WINDOWS_ZIPS[name][0],
           f"the {name} zip's program is for machine {machine:#x}, not {WINDOWS_ZIPS[name][0]:#x}"
           if machine is not None else f"the {name} zip has no program")
    return image


def version_resource(image):
    """The program's VS_VERSION_INFO block, whole."""
    at = image.find("VS_VERSION_INFO".encode("utf-16-le"))
    if at < 6:
        return None
    return image[at - 6:at - 6 + struct.unpack_from("<H", image, at - 6)[0]]


def manifest(image):
    found = re.search(rb"<assembly.*?</assembly>", image, re.S)
    return found.group(0) if found else None


def check_windows_programs(images):
    """The programs of the two zips differ in their architecture alone, as
    far as what Windows shows of them goes."""
    resources = {name: version_resource(image) for name, image in images.items()}
    expect(resources["win64"] is not None and resources["win64"] == resources["win32"],
           "the two programs' version resources differ")
    manifests = {name: manifest(image) for name, image in images.items()}
    for name, text in manifests.items():
        expect(text and f'processorArchitecture="{WINDOWS_ZIPS[name][1]}"'.encode() in text,
               f"the {name} program's manifest does not name {WINDOWS_ZIPS[name][1]}")
    expect(manifests["win64"] and manifests["win32"]
           and re.sub(rb'processorArchitecture="[^"]*"', b"", manifests["win64"])
           == re.sub(rb'processorArchitecture="[^"]*"', b"", manifests["win32"]),
           "the two programs' manifests differ beyond their architecture")


def release_version(dist):
    """The project's version, as CMake read it from project() when it
    configured the release that built `dist`."""
    cache = os.path.join(os.path.dirname(os.path.abspath(dist)), "build", "release-linux", "CMakeCache.txt")
    with open(cache) as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:STATIC="):
                return line.split("=", 1)[1].strip()
    sys.exit(f"check_artifacts: no project version in {cache}")


def check_package(deb, version):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Section", "Description", "Depends",
                 "Pre-Depends"):
        fields[name] = run(["dpkg-deb", "--field", deb, name], text=True).stdout.strip()
    expect(fields["Package"] == "dpid2key-offline", f"Package: {fields['Package']}")
    expect(fields["Version"] == version, f"Version: {fields['Version']}, not {version}")
    expect(fields["Architecture"] == "amd64", f"Architecture: {fields['Architecture']}")
    expect(fields["Maintainer"] != "" and fields["Section"] != "" and fields["Description"] != "",
           f"Maintainer, Section or Description missing: {fields}")
    expect(fields["Depends"] == "" and fields["Pre-Depends"] == "", "the package has dependencies")
    listing = run(["dpkg-deb", "--contents", deb], text=True).stdout.splitlines()
    files = sorted(line.split()[-1] for line in listing if not line.startswith("d"))
    expect(files == ["./usr/bin/dpid2key-offline", "./usr/share/doc/dpid2key-offline/copyright",
                     "./usr/share/man/man1/dpid2key-offline.1.gz"], f"the package holds {files}")
    modes = {line.split()[-1]: line.split()[0] for line in listing}
    expect(modes.get("./usr/bin/dpid2key-offline") == "-rwxr-xr-x", "the program is not installed executable")
    expect(all(line.split()[1] == "root/root" for line in listing), "the package's files are not root's")
    with tempfile.TemporaryDirectory() as unpacked:
        subprocess.run(["dpkg-deb", "--extract", deb, unpacked], check=True)
        with gzip.open(os.path.join(unpacked, "usr/share/man/man1/dpid2key-offline.1.gz")) as page:
            check_manual(page.read(), version)
        # The program links Mbed TLS statically: its licence is in the
        # package's copyright, after ours.
        with open(os.path.join(unpacked, "usr/share/doc/dpid2key-offline/copyright"), encoding="utf-8") as f:
            copyright = f.read()
        expect(copyright.startswith("MIT License") or "Permission is hereby granted" in copyright.split("Mbed TLS")[0],
               "the package's copyright does not start with the project's licence")
        expect("Mbed TLS" in copyright and "Apache License" in copyright and "END OF TERMS AND CONDITIONS" in copyright,
               "the package's copyright lacks Mbed TLS's Apache-2.0 licence")


def check_artifacts(dist, native):
    dist = os.path.abspath(dist)
    version = release_version(dist)
    names = {
        "win64": f"dpid2key-{version}-win64.zip",
        "win32": f"dpid2key-{version}-win32.zip",
        "tarball": f"dpid2key-offline-{version}-linux-x86_64.tar.gz",
        "deb": f"dpid2key-offline_{version}_amd64.deb",
    }
    expect(sorted(os.listdir(dist)) == sorted([*names.values(), "SHA256SUMS"]), f"dist holds {os.listdir(dist)}")
    verified = run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=dist, text=True)
    expect(verified.returncode == 0 and verified.stdout.count(": OK") == len(names), f"SHA256SUMS: {verified.stdout}")

    check_windows_programs({name: windows_program(os.path.join(dist, names[name]), name) for name in WINDOWS_ZIPS})

    folder = f"dpid2key-offline-{version}"
    with tarfile.open(os.path.join(dist, names["tarball"])) as archive:
        members = archive.getmembers()
        expect([m.name for m in members] == [folder, f"{folder}/LICENSE", f"{folder}/LICENSE-mbedTLS", f"{folder}/README",
                                              f"{folder}/dpid2key-offline", f"{folder}/dpid2key-offline.1"],
               f"the tarball holds {[m.name for m in members]}")
        expect(all(m.uid == 0 and m.gid == 0 for m in members), "the tarball's entries are not root's")
        with tempfile.TemporaryDirectory() as unpacked:
            archive.extractall(unpacked)
            binary = os.path.join(unpacked, folder, "dpid2key-offline")
            expect(os.access(binary, os.X_OK), "the tarball's program is not executable")
            check_static_binary(binary, native)
            with open(os.path.join(unpacked, folder, "dpid2key-offline.1"), "rb") as page:
                check_manual(page.read(), version)
            with open(os.path.join(unpacked, folder, "README"), "rb") as readme:
                title = readme.readline()
            expect(title == f"dpid2key-offline {version}\n".encode(), f"the README's title is {title!r}")
    check_package(os.path.join(dist, names["deb"]), version)


def build_clone(folder, umask):
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", TOP, folder], check=True)
    previous = os.umask(umask)
    try:
        done = run(["bash", "scripts/release.sh"], cwd=folder, text=True)
    finally:
        os.umask(previous)
    if done.returncode != 0:
        sys.exit(f"check_artifacts: the release does not build in {folder}:\n{done.stdout}{done.stderr}")
    return os.path.join(folder, "dist")


def check_reproducible(native):
    with tempfile.TemporaryDirectory() as work:
        first = build_clone(os.path.join(work, "a"), 0o022)
        time.sleep(2)  # another second on every clock
        second = build_clone(os.path.join(work, "one", "more", "folder", "b"), 0o077)
        for name in sorted(os.listdir(first)):
            with open(os.path.join(first, name), "rb") as a, open(os.path.join(second, name), "rb") as b:
                same = a.read() == b.read()
            expect(same, f"{name} differs between two builds of one commit")
        with open(os.path.join(first, "SHA256SUMS")) as sums:
            print(sums.read(), end="")
        check_artifacts(first, native)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("reproducible", "artifacts"))
    parser.add_argument("dist", nargs="?")
    parser.add_argument("--native", default=os.path.join(TOP, "build", "native"))
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.native, "make_test_hive")):
        sys.exit(f"check_artifacts: no make_test_hive in {args.native}: build the native preset first")
    if args.command == "reproducible":
        check_reproducible(args.native)
    else:
        check_artifacts(args.dist, args.native)
    print("release: " + ("problems found" if problems else "everything in place"))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
