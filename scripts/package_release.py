#!/usr/bin/env python3
"""Packs the release artifacts, the same bytes from the same inputs: every
entry carries the time SOURCE_DATE_EPOCH gives (the commit's time), fixed
modes and owners, in a fixed order.

  package_release.py zip OUT FILE...          a Windows program's zip (win64, win32)
  package_release.py tarball OUT DIR FILE...  a .tar.gz of FILEs in folder DIR; a FILE
                                              written PATH:NAME is put in as NAME
  package_release.py deb OUT BINARY MANPAGE COPYRIGHT VERSION [LICENCE...]   (each appended to COPYRIGHT)
                                              the offline program's package
  package_release.py sums DIR                 DIR/SHA256SUMS of the files in DIR
"""

import gzip
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile


def epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None:
        sys.exit("package_release: SOURCE_DATE_EPOCH is not set (scripts/release.sh sets it from the commit)")
    return int(value)


def mode_of(path):
    return 0o755 if os.access(path, os.X_OK) else 0o644


def make_zip(out, files):
    when = time.gmtime(max(epoch(), 315532800))[:6]  # zip times start in 1980
    with zipfile.ZipFile(out, "w") as archive:
        for path in files:
            entry = zipfile.ZipInfo(os.path.basename(path), date_time=when)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix, so that the mode below is read
            entry.external_attr = (0o100000 | mode_of(path)) << 16
            with open(path, "rb") as f:
                archive.writestr(entry, f.read(), compresslevel=9)


def gzip_bytes(data):
    buffer = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=buffer, mtime=epoch(), compresslevel=9) as out:
        out.write(data)
    return buffer.getvalue()


def make_tarball(out, folder, files):
    named = sorted((f.split(":", 1) if ":" in f else (f, os.path.basename(f)) for f in files), key=lambda f: f[1])
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for path, base in [(folder, folder), *named]:
            name = folder if path == folder else f"{folder}/{base}"
            entry = tarfile.TarInfo(name)
            entry.mtime = epoch()
            entry.uid = entry.gid = 0
            entry.uname = entry.gname = "root"
            if path == folder:
                entry.type = tarfile.DIRTYPE
                entry.mode = 0o755
                archive.addfile(entry)
                continue
            entry.mode = mode_of(path)
            entry.size = os.path.getsize(path)
            with open(path, "rb") as f:
                archive.addfile(entry, f)
    with open(out, "wb") as f:
        f.write(gzip_bytes(raw.getvalue()))


CONTROL = """Package: dpid2key-offline
Version: {version}
Architecture: amd64
Maintainer: The dpid2key developers <dpid2key@users.noreply.github.com>
Installed-Size: {size}
Section: utils
Priority: optional
Description: show the product key of a Windows installation that is not running
 dpid2key-offline reads the product key of a Windows installation from its
 SOFTWARE registry hive, on a rescue system or another computer with the
 disk attached, and says whether the key is a license of its own or a public
 key; it can also read the key that the machine's firmware holds (ACPI
 MSDM). The hive is only read. The binary is static and needs nothing from
 the system it runs on.
"""


def make_deb(out, binary, manpage, copyright, version, *licences):
    with tempfile.TemporaryDirectory() as stage:
        layout = {
            "usr/bin/dpid2key-offline": (binary, 0o755, None),
            "usr/share/man/man1/dpid2key-offline.1.gz": (manpage, 0o644, gzip_bytes),
            "usr/share/doc/dpid2key-offline/copyright": (copyright, 0o644, None),
        }
        size = 0
        for target, (source, mode, transform) in layout.items():
            path = os.path.join(stage, target)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(source, "rb") as f:
                data = f.read()
            if target.endswith("/copyright"):
                # Ours, then the licence of each library linked in.
                for licence in licences:
                    with open(licence, "rb") as f:
                        data += b"\n" + f.read()
            data = transform(data) if transform else data
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
            size += (len(data) + 1023) // 1024
        os.makedirs(os.path.join(stage, "DEBIAN"))
        control = os.path.join(stage, "DEBIAN", "control")
        with open(control, "w") as f:
            f.write(CONTROL.format(version=version, size=size))
        os.chmod(control, 0o644)
        # Folders as dpkg wants them, whatever the umask; every time the commit's.
        for root, folders, files in os.walk(stage):
            os.chmod(root, 0o755)
            for name in files:
                os.utime(os.path.join(root, name), (epoch(), epoch()))
        for root, _, _ in os.walk(stage, topdown=False):
            os.utime(root, (epoch(), epoch()))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", stage, out], check=True,
                       stdout=subprocess.DEVNULL)


def make_sums(folder):
    names = sorted(n for n in os.listdir(folder) if n != "SHA256SUMS")
    with open(os.path.join(folder, "SHA256SUMS"), "w") as sums:
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                sums.write(f"{hashlib.sha256(f.read()).hexdigest()}  {name}\n")


def main():
    command, arguments = sys.argv[1:2], sys.argv[2:]
    if command == ["zip"] and len(arguments) >= 2:
        make_zip(arguments[0], arguments[1:])
    elif command == ["tarball"] and len(arguments) >= 3:
        make_tarball(arguments[0], arguments[1], arguments[2:])
    elif command == ["deb"] and len(arguments) >= 5:
        make_deb(*arguments)
    elif command == ["sums"] and len(arguments) == 1:
        make_sums(arguments[0])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
