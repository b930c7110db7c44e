#!/usr/bin/env python3
"""Makes the NTFS volume images the NTFS reader's tests read, with Debian's
own tools: mkntfs lays out each volume in a regular file, ntfs-3g mounts it
(as root) to place the hives, and sleuthkit's icat, an independent reader,
writes the reference bytes of each hive as it reads them.

  make_ntfs_images.py OUT MAKE_TEST_HIVE

For each image NAME.img, OUT holds NAME.PATH.ref (PATH with "/" as "_") for
each file of the image that a test compares, keys.txt the key each hive
was written with ("NAME PATH KEY"), and SHA256SUMS the images' sums.
Everything is made afresh.
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import fragmenting  # noqa: E402
import key_field  # noqa: E402

HIVE = "Windows/System32/config/SOFTWARE"
PREVIOUS = "Windows.old/" + HIVE
KEYS = {
    "installed": "VK7JG-NPHTM-C97JM-9MPGT-3V66T",
    "previous": "W269N-WFGWX-YVC9B-4J6C9-T83GX",
    "newer": "NPPR9-FWDCX-D2C8J-H872K-2YT43",
}


def run(*command, **kwargs):
    return subprocess.run(list(command), check=True, **kwargs)


def make_hive(tool, path, key, extra=(), dirty_with=None):
    """A SOFTWARE hive at `path` holding `key`; with `dirty_with`, left dirty
    with SOFTWARE.LOG1 beside it, whose entry gives that key instead."""
    command = [tool, path, "--current-build", "19045", "--value", "3", key_field.product_id(key).hex()]
    if dirty_with:
        command += ["--dirty-with", key_field.product_id(dirty_with).hex(), "SOFTWARE.LOG1"]
    run(*command, *extra)


def large_values(count, size):
    """make_test_hive's arguments for `count` text values of `size`
    characters: a hive of many pages, to spread over many extents."""
    args = []
    for i in range(count):
        args += ["--sz", f"Filler{i:04d}", chr(ord("a") + i % 26) * size]
    return args


class Volume:
    """An image made by mkntfs, mounted with ntfs-3g while the block runs."""

    def __init__(self, out, name, size_mib, mkntfs=(), mount=()):
        self.out, self.name = out, name
        self.image = os.path.join(out, name + ".img")
        self.mount = os.path.join(out, name + ".mnt")
        # A run that was stopped may have left its mount behind.
        if os.path.ismount(self.mount):
            run("umount", self.mount)
        if os.path.exists(self.image):
            os.remove(self.image)
        with open(self.image, "wb") as f:
            f.truncate(size_mib * 1024 * 1024)
        run("mkntfs", "-F", "-Q", "-q", *mkntfs, self.image, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.options = list(mount)

    def __enter__(self):
        os.makedirs(self.mount, exist_ok=True)
        run("ntfs-3g", *(["-o", ",".join(self.options)] if self.options else []), self.image, self.mount)
        return self

    def __exit__(self, *_):
        run("umount", self.mount)
        os.rmdir(self.mount)

    def path(self, relative):
        return os.path.join(self.mount, relative)

    def folder(self, relative):
        os.makedirs(self.path(relative), exist_ok=True)
        return self.path(relative)


def reference(volume, relative):
    """The bytes icat reads for `relative` on the image, written beside it."""
    inode = run("ifind", "-n", "/" + relative, volume.image, capture_output=True, text=True).stdout.strip()
    ref = os.path.join(volume.out, f"{volume.name}.{relative.replace('/', '_')}.ref")
    with open(ref, "wb") as f:
        run("icat", volume.image, inode, stdout=f)


def make_all(out, tool):
    os.makedirs(out, exist_ok=True)
    scratch = os.path.join(out, "hives")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    keys = []

    def hive(name, key, **kwargs):
        folder = os.path.join(scratch, name)
        os.makedirs(folder)
        make_hive(tool, os.path.join(folder, "SOFTWARE"), key, **kwargs)
        return folder

    installed = hive("installed", KEYS["installed"], dirty_with=KEYS["newer"])
    previous = hive("previous", KEYS["previous"])
    large = hive("large", KEYS["installed"], extra=large_values(600, 3000))

    # A Windows whose System32 holds thousands of names (an index of
    # several levels), a dirty hive with its log under a DOS name of its
    # own, and an installation upgraded from under Windows.old.
    with Volume(out, "windows", 96) as v:
        system32 = v.folder("Windows/System32")
        for i in range(4000):
            open(os.path.join(system32, f"library-with-a-long-name-{i:05d}.dll"), "wb").close()
        config = v.folder("Windows/System32/config")
        shutil.copy(os.path.join(installed, "SOFTWARE"), config)
        shutil.copy(os.path.join(installed, "SOFTWARE.LOG1"), config)
        open(os.path.join(config, "SOFTWARE.LOG2"), "wb").close()
        run("setfattr", "-n", "system.ntfs_dos_name", "-v", "SOFTWA~1.LOG", os.path.join(config, "SOFTWARE.LOG1"))
        shutil.copy(os.path.join(previous, "SOFTWARE"), v.folder("Windows.old/Windows/System32/config"))
        run("setfattr", "-n", "system.ntfs_dos_name", "-v", "WINDOW~1.OLD", v.path("Windows.old"))
    keys += [("windows", HIVE, KEYS["newer"]), ("windows", PREVIOUS, KEYS["previous"])]
    for path in (HIVE, HIVE + ".LOG1", PREVIOUS):
        reference(v, path)

    # Names in another case than Windows writes them, on 4096-byte sectors.
    with Volume(out, "upper", 16, mkntfs=["-s", "4096", "-c", "4096"]) as v:
        shutil.copy(os.path.join(previous, "SOFTWARE"), os.path.join(v.folder("WINDOWS/SYSTEM32/CONFIG"), "software"))
    keys.append(("upper", "WINDOWS/SYSTEM32/CONFIG/software", KEYS["previous"]))
    reference(v, "WINDOWS/SYSTEM32/CONFIG/software")

    # Clusters of 64 KiB: index blocks smaller than a cluster, numbered in
    # 512 bytes.
    with Volume(out, "bigcluster", 64, mkntfs=["-c", "65536"]) as v:
        system32 = v.folder("Windows/System32")
        for i in range(1500):
            open(os.path.join(system32, f"driver-{i:05d}.sys"), "wb").close()
        shutil.copy(os.path.join(previous, "SOFTWARE"), v.folder("Windows/System32/config"))
    keys.append(("bigcluster", HIVE, KEYS["previous"]))
    reference(v, HIVE)

    # A hive in hundreds of extents: the volume filled with small files and
    # every other one deleted before the hive is copied, so that its runs
    # fill its record and spill into others through an attribute list. The
    # MFT is grown first, by names made and removed, so that it does not
    # grow between the small files and leave holes of its own size.
    with Volume(out, "fragmented", 64) as v:
        fragmenting.fill_and_thin(v.path("filler"), 4096, grow_mft=3000)
        shutil.copy(os.path.join(large, "SOFTWARE"), v.folder("Windows/System32/config"))
    keys.append(("fragmented", HIVE, KEYS["installed"]))
    reference(v, HIVE)

    # A hive compressed by NTFS: its folder marked compressed before it is
    # copied in.
    with Volume(out, "compressed", 16, mount=["compression"]) as v:
        config = v.folder("Windows/System32/config")
        run("setfattr", "-h", "-n", "system.ntfs_attrib_be", "-v", "0x00000810", config)
        shutil.copy(os.path.join(previous, "SOFTWARE"), config)
    reference(v, HIVE)

    # NTFS without Windows, and files of other kinds: one with a hole (a
    # sparse run), one whose name is not ASCII.
    with Volume(out, "data", 8) as v:
        with open(os.path.join(v.folder("Documents"), "letter.txt"), "w") as f:
            f.write("no Windows here\n")
        with open(v.path("Documents/sparse.bin"), "wb") as f:
            f.write(b"\x11" * 5000)
            f.seek(1024 * 1024)
            f.write(b"\x22" * 3000)
        with open(v.path("Documents/\u00c4rger \u00fcber \u00df.txt"), "wb") as f:
            f.write(b"Umlaute\n" * 100)
    for path in ("Documents/sparse.bin", "Documents/\u00c4rger \u00fcber \u00df.txt"):
        reference(v, path)

    shutil.rmtree(scratch)
    # The images' sums, held against them once every test has read them.
    images = sorted(name for name in os.listdir(out) if name.endswith(".img"))
    with open(os.path.join(out, "SHA256SUMS"), "w") as f:
        f.write(run("sha256sum", *images, cwd=out, capture_output=True, text=True).stdout)
    with open(os.path.join(out, "keys.txt"), "w") as f:
        for name, path, key in keys:
            f.write(f"{name} {path} {key}\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    make_all(sys.argv[1], sys.argv[2])
