#!/usr/bin/env python3
"""dpid2key-offline on whole disks, partitions and disk images made here
with Debian's tools, never mounted by the program.

  disk_e2e.py list                         the cases, one a line
  disk_e2e.py run CASE --native DIR        runs one case with DIR's
                                           dpid2key-offline and make_test_hive

Each NTFS partition is made with mkntfs in a file of its size and filled
through ntfs-3g's FUSE mount (as root: a case that needs it exits with 77,
skipped, elsewhere), then copied into place with dd. The reference for
what the program prints is sleuthkit's: icat reads the SOFTWARE hive out
of the disk from the partition's offset, and the program's key and JSON
for the disk must be those it gives for icat's bytes, but for the
partition. Every input's SHA-256 is the same after the runs as before.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import key_field  # noqa: E402
from case_folder import SKIP, Skip, run_in_folder  # noqa: E402,F401

KEY_A = "7CFYR-2KVTG-W9QXM-H4D36-BJP8T"
KEY_B = "VK7JG-NPHTM-C97JM-9MPGT-3V66T"  # public: the default key of Windows 11 Pro
MiB = 1024 * 1024
BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
RESERVED = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"
PROGRAM = "dpid2key-offline"


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, **kwargs)
    if done.returncode != 0:
        sys.exit(f"disk_e2e: {' '.join(map(str, command))} failed:\n{done.stderr.decode(errors='replace')}")
    return done


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MiB), b""):
            digest.update(chunk)
    return digest.hexdigest()


class Maker:
    """The files of one case, in a folder of its own."""

    def __init__(self, folder, native):
        self.folder = folder
        self.native = native
        self.count = 0

    def path(self, name):
        return os.path.join(self.folder, name)

    def fresh(self, stem):
        self.count += 1
        return self.path(f"{stem}{self.count}")

    def hive(self, key, build="7601", dirty=None):
        """A SOFTWARE hive holding `key`; with `dirty`, left dirty with a log
        whose entry gives the key `dirty`."""
        folder = self.fresh("hive")
        os.makedirs(folder)
        hive = os.path.join(folder, "SOFTWARE")
        command = [os.path.join(self.native, "make_test_hive"), hive, "--value", "3",
                   bytes(key_field.product_id(key)).hex(), "--current-build", build]
        if dirty is not None:
            command += ["--dirty-with", bytes(key_field.product_id(dirty)).hex(), "SOFTWARE.LOG1"]
        run(command)
        return folder

    def ntfs(self, size, installations, sector=512):
        """An NTFS file system of `size` bytes; `installations` maps a root
        below it ("" or "Windows.old") to a folder whose files go to that
        root's Windows/System32/config."""
        if os.geteuid() != 0 or shutil.which("ntfs-3g") is None:
            raise Skip("filling an NTFS volume needs root, for ntfs-3g's FUSE mount")
        volume = self.fresh("ntfs")
        with open(volume, "wb") as f:
            f.truncate(size)
        run(["mkntfs", "-F", "-Q", "-q", "-s", str(sector), volume])
        if installations:
            mount = self.fresh("mount")
            os.makedirs(mount)
            run(["ntfs-3g", volume, mount])
            try:
                for root, hives in installations.items():
                    config = os.path.join(mount, root, "Windows", "System32", "config")
                    os.makedirs(config)
                    for name in os.listdir(hives):
                        shutil.copy(os.path.join(hives, name), os.path.join(config, name))
            finally:
                run(["umount", mount])
        return volume

    def fat(self, size):
        volume = self.fresh("fat")
        with open(volume, "wb") as f:
            f.truncate(size)
        run(["mkfs.vfat", "-F", "32", volume])
        return volume

    def ext4(self, size):
        volume = self.fresh("ext4")
        with open(volume, "wb") as f:
            f.truncate(size)
        run(["mkfs.ext4", "-q", "-F", volume])
        return volume

    def bitlocker(self, size, vista=False):
        """A volume that starts as BitLocker's do (its signature at 3), and
        holds nothing else; with `vista`, as Vista's does (its own jump, and
        its metadata's cluster at 56)."""
        volume = self.fresh("bitlocker")
        with open(volume, "wb") as f:
            f.truncate(size)
            f.write(b"\xeb\x52\x90-FVE-FS-" if vista else b"\xeb\x58\x90-FVE-FS-")
            if vista:
                f.seek(56)
                f.write((1).to_bytes(8, "little"))
        return volume

    def disk(self, label, partitions, size=160 * MiB, sector=512):
        """A disk image with a `label` ("gpt" or "dos") table of
        `partitions`, each (sfdisk's line, a volume to copy in or None);
        4096-byte sectors on a loop device of them (root). Returns the image
        and the partitions' starts in bytes."""
        image = self.fresh("disk") + ".img"
        with open(image, "wb") as f:
            f.truncate(size)
        script = f"label: {label}\n" + "".join(line + "\n" for line, _ in partitions)
        device = image
        loop = None
        if sector != 512:
            if os.geteuid() != 0:
                raise Skip("a disk of 4096-byte sectors needs a loop device")
            loop = run(["losetup", "--find", "--show", "--sector-size", str(sector), image]).stdout.decode().strip()
            device = loop
        try:
            run(["sfdisk", "-q", device], input=script.encode())
            listed = json.loads(run(["sfdisk", "--json", device]).stdout)["partitiontable"]["partitions"]
        finally:
            if loop is not None:
                run(["losetup", "-d", loop])
        starts = []
        data = [entry for entry in listed if entry["type"] not in ("5", "f", "85")]
        for (line, volume), entry in zip([p for p in partitions if "type=5" not in p[0]], data):
            start = entry["start"] * sector
            starts.append(start)
            if volume is not None:
                run(["dd", f"if={volume}", f"of={image}", "bs=1M", f"seek={start}", "oflag=seek_bytes",
                     "conv=notrunc,sparse", "status=none"])
        return image, starts

    def relabel(self, image, label, partitions):
        """Writes a new `label` table of `partitions` (as disk() takes them)
        over `image`'s, leaving the old table's other sectors where they are
        (sfdisk --wipe never, as older tools did). Returns the partitions'
        starts in bytes."""
        script = f"label: {label}\n" + "".join(line + "\n" for line, _ in partitions)
        run(["sfdisk", "-q", "--wipe", "never", image], input=script.encode())
        starts = []
        for (line, volume), entry in zip(partitions, fdisk_list(image)):
            starts.append(entry[1] * 512)
            if volume is not None:
                run(["dd", f"if={volume}", f"of={image}", "bs=1M", f"seek={entry[1] * 512}", "oflag=seek_bytes",
                     "conv=notrunc,sparse", "status=none"])
        return starts

    def convert(self, image, form, subformat=None, options=(), suffix=None):
        out = self.fresh("converted") + "." + (suffix or form)
        extra = ["-o", f"subformat={subformat}"] if subformat else []
        run(["qemu-img", "convert", "-f", "raw", "-O", form, *extra, *options, image, out])
        return out

    def raw_copy(self, image):
        """The disk in `image` as qemu-img reads it, into a raw copy."""
        out = self.fresh("copy") + ".raw"
        run(["qemu-img", "convert", "-O", "raw", image, out])
        return out


def fdisk_list(path, sector=512):
    """The partitions fdisk -l lists on `path`, in sectors of `sector`: each
    (number, start, sectors), numbered by the digits that end its device's
    name."""
    listing = run(["fdisk", "-l", "-b", str(sector), "-o", "Device,Start,Sectors", path]).stdout.decode()
    found = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[0].startswith(path) and fields[1].isdigit():
            digits = fields[0][len(path):].lstrip("p")
            found.append((int(digits), int(fields[1]), int(fields[2])))
    return found


def mmls_list(path, sector=512):
    """The partitions mmls lists on `path`, in sectors of `sector`: each
    (slot, start, length), without the tables and unallocated space."""
    done = subprocess.run(["mmls", "-b", str(sector), path], capture_output=True, text=True)
    found = []
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0].endswith(":") and fields[1] != "Meta" and not fields[1].startswith("---"):
            found.append((fields[1], int(fields[2]), int(fields[4])))
    return found


def attach(image, *options):
    """A read-only loop device over `image`, by losetup's choice."""
    return run(["losetup", "--find", "--show", "--read-only", *options, image]).stdout.decode().strip()


def torn(volume):
    """Tears MFT record 0 of the NTFS in the file `volume`, and its mirror,
    as a dying disk does: a byte flipped at the end of each record's first
    sector, where its update sequence is checked."""
    with open(volume, "r+b") as f:
        boot = f.read(512)
        cluster = int.from_bytes(boot[11:13], "little") * boot[13]
        for field in (0x30, 0x38):  # the MFT's first cluster, and its mirror's
            at = int.from_bytes(boot[field:field + 8], "little") * cluster + 510
            f.seek(at)
            byte = f.read(1)[0]
            f.seek(at)
            f.write(bytes([byte ^ 0xFF]))


def hive_clusters(image, start, sector=512, path="/Windows/System32/config/SOFTWARE"):
    """The first cluster of the hive's data and the cluster size, as
    sleuthkit's istat lists them for the NTFS at byte `start` of `image`."""
    offset = str(start // sector)
    inode = run(["ifind", "-b", str(sector), "-o", offset, "-n", path, image]).stdout.decode().strip()
    listing = run(["istat", "-b", str(sector), "-o", offset, image, inode]).stdout.decode()
    cluster = int(listing.split("Cluster Size: ")[1].split()[0]) if "Cluster Size: " in listing else 4096
    data = listing.split("Type: $DATA")[1].splitlines()[1:]
    first = int(next(word for line in data for word in line.split() if word.isdigit()))
    return first, cluster


def program(native, *arguments):
    done = subprocess.run([os.path.join(native, PROGRAM), *arguments], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def reference(maker, image, start, sector=512, path="/Windows/System32/config/SOFTWARE"):
    """The hive at `path` of the NTFS at byte `start` of `image`, as icat
    reads it, in a folder of its own (with the logs icat finds beside it)."""
    folder = maker.fresh("icat")
    os.makedirs(folder)
    offset = str(start // sector)
    for name in ("SOFTWARE", "SOFTWARE.LOG1", "SOFTWARE.LOG2"):
        done = subprocess.run(["ifind", "-b", str(sector), "-o", offset, "-n", os.path.dirname(path) + "/" + name,
                               image], capture_output=True, text=True)
        if done.returncode != 0 or not done.stdout.strip().isdigit():
            continue
        with open(os.path.join(folder, name), "wb") as f:
            f.write(run(["icat", "-b", str(sector), "-o", offset, image, done.stdout.strip()]).stdout)
    return os.path.join(folder, "SOFTWARE")


def partition_start(image, number):
    """The byte where partition `number` of `image` starts, as sfdisk lists it."""
    table = json.loads(run(["sfdisk", "--json", image]).stdout)["partitiontable"]
    sector = table.get("sectorsize", 512)
    for entry in table["partitions"]:
        if entry["node"] == f"{image}{number}":
            return entry["start"] * sector
    sys.exit(f"disk_e2e: {image} has no partition {number}")


class Inputs(list):
    """The inputs of a case, each summed when it is added, before the
    program reads it."""

    def __init__(self):
        super().__init__()
        self.sums = {}

    def append(self, path):
        self.sums[path] = sha256(path)
        super().append(path)


class Case:
    def __init__(self, maker, native):
        self.maker = maker
        self.native = native
        self.inputs = Inputs()
        self.failures = []

    def check(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")

    def agrees(self, target, hive, partition, *extra, warning=None):
        """`target` read whole gives what icat's `hive` gives, in the default
        form (the key line, the status) and in --json, but for the partition
        and the disk's `warning` (the default form's note on standard error)."""
        line = program(self.native, *extra, target)
        expected = program(self.native, hive)
        self.check(f"{target}: the default form's key and status", line[:2], expected[:2])
        if warning is not None:
            self.check(f"{target}: the default form's warning", line[2].splitlines()[:1], [f"{PROGRAM}: {warning}"])
        got = json.loads(program(self.native, "--json", *extra, target)[1])
        want = json.loads(program(self.native, "--json", hive)[1])
        installed = dict(got["installed"])
        self.check(f"{target}: the partition in --json", installed.pop("partition", None), partition)
        self.check(f"{target}: the warning in --json", installed.pop("warning", None), warning)
        wanted = dict(want["installed"])
        wanted.pop("warning", None)
        self.check(f"{target}: --json's installation", installed, wanted)
        return got

    def agrees_with_copy(self, image, copy, partition, *extra):
        """`image` gives what its raw `copy` gives, read the same way: the
        key of icat's hive, and the copy's own output, in every form."""
        self.agrees(image, reference(self.maker, copy, partition_start(copy, partition)), partition, *extra)
        for form in ([], ["--all"]):
            got = program(self.native, *form, *extra, image)
            want = program(self.native, *form, *extra, copy)
            self.check(f"{image} {' '.join(form)}: as its raw copy", got[:2], want[:2])
        # --json, but for the chain of images it lists.
        got = json.loads(program(self.native, "--json", *extra, image)[1])
        got.pop("chain", None)
        self.check(f"{image} --json: as its raw copy", got, json.loads(program(self.native, "--json", *extra, copy)[1]))

    def unchanged(self):
        for path, digest in self.inputs.sums.items():
            self.check(f"{path}: its SHA-256 after the runs", sha256(path), digest)


def gpt_windows(case, sector=512):
    m = case.maker
    windows = m.ntfs(48 * MiB, {"": m.hive(KEY_A), "Windows.old": m.hive(KEY_B, "7601")}, sector)
    return m.disk("gpt", [("size=8M, type=uefi", m.fat(8 * MiB)), (f"size=4M, type={RESERVED}", None),
                          (f"size=48M, type={BASIC_DATA}", windows), ("type=linux", m.ext4(16 * MiB))],
                  sector=sector)


def case_gpt(case):
    image, starts = gpt_windows(case)
    case.inputs.append(image)
    got = case.agrees(image, reference(case.maker, image, starts[2]), 3)
    previous = reference(case.maker, image, starts[2], path="/Windows.old/Windows/System32/config/SOFTWARE")
    want = json.loads(program(case.native, "--json", previous)[1])["installed"]
    got_previous = dict(got.get("previous", {}))
    case.check("the previous installation's partition", got_previous.pop("partition", None), 3)
    case.check("the previous installation", got_previous, want)
    status, out, _ = program(case.native, "--all", image)
    case.check("--all's names", [line.split("  ")[0] for line in out.splitlines()],
               ["installed (partition 3)", "previous (partition 3)"])
    case.check("--all's status", status, 0)
    case.agrees(image, reference(case.maker, image, starts[2]), 3, "--partition=3")


def case_gpt_4096(case):
    image, starts = gpt_windows(case, 4096)
    case.inputs.append(image)
    case.agrees(image, reference(case.maker, image, starts[2], 4096), 3)
    # The same disk as a block device of 4096-byte sectors.
    loop = run(["losetup", "--find", "--show", "--read-only", "--sector-size", "4096", image]).stdout.decode().strip()
    try:
        case.agrees(loop, reference(case.maker, image, starts[2], 4096), 3)
    finally:
        run(["losetup", "-d", loop])


def case_mbr_logical(case):
    m = case.maker
    windows = m.ntfs(40 * MiB, {"": m.hive(KEY_A)})
    image, starts = m.disk("dos", [("size=8M, type=c", m.fat(8 * MiB)), ("type=5", None),
                                   ("size=16M, type=83", m.ext4(16 * MiB)), ("size=40M, type=7", windows)])
    case.inputs.append(image)
    case.agrees(image, reference(m, image, starts[2]), 6)
    # The extended partition keeps its number, as fdisk lists it, and says
    # what it is when asked for.
    case.check("fdisk's numbers", [number for number, _, _ in fdisk_list(image)], [1, 2, 5, 6])
    case.check("--partition on the extended partition", program(case.native, "--partition=2", image),
               (2, "", f"{PROGRAM}: {image}: partition 2 is an extended partition, which holds the logical partitions "
                       "5 and 6: pick one of those with --partition=N\n"))


def case_containers(case):
    image, starts = gpt_windows(case)
    hive = reference(case.maker, image, starts[2])
    for form, subformat in (("vpc", "fixed"), ("vpc", "dynamic"), ("vhdx", "fixed"), ("vhdx", "dynamic")):
        converted = case.maker.convert(image, form, subformat)
        case.inputs.append(converted)
        case.agrees(converted, hive, 3)


def case_qcow2(case):
    """qcow2 images of the disk, plain and compressed, read as their raw
    copies by qemu-img are."""
    image, _ = gpt_windows(case)
    for options in ([], ["-o", "compat=0.10"], ["-c"], ["-c", "-o", "compression_type=zstd"],
                    ["-o", "extended_l2=on,cluster_size=128k"]):
        converted = case.maker.convert(image, "qcow2", options=options)
        case.inputs.append(converted)
        case.agrees_with_copy(converted, case.maker.raw_copy(converted), 3)


def case_vdi(case):
    """VDI images of the disk, dynamic and fixed, read as their raw copies
    by qemu-img are."""
    image, _ = gpt_windows(case)
    for options in ([], ["-o", "static=on"]):
        converted = case.maker.convert(image, "vdi", options=options)
        case.inputs.append(converted)
        case.agrees_with_copy(converted, case.maker.raw_copy(converted), 3)


def case_vmdk(case):
    """VMDK images of the disk, of each kind qemu-img writes (descriptors
    beside their extents among them), read as their raw copies are."""
    image, _ = gpt_windows(case)
    for subformat in ("monolithicSparse", "streamOptimized", "monolithicFlat", "twoGbMaxExtentSparse",
                      "twoGbMaxExtentFlat"):
        converted = case.maker.convert(image, "vmdk", subformat)
        folder = os.path.dirname(converted)
        stem = os.path.basename(converted)[:-len(".vmdk")]
        for name in os.listdir(folder):
            if name.startswith(stem) and name.endswith(".vmdk"):
                case.inputs.append(os.path.join(folder, name))
        case.agrees_with_copy(converted, case.maker.raw_copy(converted), 3)


def case_e01(case):
    """E01 images of the disk as ewfacquire writes them, compressed in one
    segment and plain in several, read as ewfexport's raw copies are."""
    image, _ = gpt_windows(case)
    for options in (["-c", "best"], ["-c", "none", "-S", "40MiB"]):
        stem = case.maker.fresh("evidence")
        run(["ewfacquire", "-u", "-q", "-f", "encase6", *options, "-t", stem, image])
        folder = os.path.dirname(stem)
        for name in sorted(os.listdir(folder)):
            if name.startswith(os.path.basename(stem) + ".E"):
                case.inputs.append(os.path.join(folder, name))
        run(["ewfexport", "-u", "-q", "-f", "raw", "-t", stem + "-copy", stem + ".E01"])
        case.agrees_with_copy(stem + ".E01", stem + "-copy.raw", 3)


DIFFERENCING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_differencing.py")
CLUSTER = 64 * 1024


def changed_key(case, image, start):
    """A copy of `image` whose Windows, on the NTFS at byte `start`, has since
    had its key changed: its SOFTWARE hive written anew with KEY_B, as a
    checkpoint taken after the change holds it."""
    if os.geteuid() != 0:
        raise Skip("changing a file on an NTFS volume needs root, for ntfs-3g's FUSE mount and a loop device")
    changed = case.maker.fresh("changed") + ".img"
    shutil.copyfile(image, changed)
    loop = run(["losetup", "--find", "--show", "--offset", str(start), changed]).stdout.decode().strip()
    mount = case.maker.fresh("mount")
    os.makedirs(mount)
    try:
        run(["ntfs-3g", loop, mount])
        try:
            hive = os.path.join(case.maker.hive(KEY_B, "22631"), "SOFTWARE")
            shutil.copyfile(hive, os.path.join(mount, "Windows", "System32", "config", "SOFTWARE"))
        finally:
            run(["umount", mount])
    finally:
        run(["losetup", "-d", loop])
    return changed


def overlay(case, form, parent, parent_raw, child_raw):
    """A child of `parent` (qemu-img's qcow2 or VMDK) that holds the clusters
    of `child_raw` that differ from `parent_raw`, written with qemu-io."""
    out = case.maker.fresh("overlay") + "." + form
    folder = os.path.dirname(out)
    run(["qemu-img", "create", "-q", "-f", form, "-b", os.path.basename(parent), "-F", form, os.path.basename(out)],
        cwd=folder)
    piece = case.maker.fresh("cluster")
    with open(parent_raw, "rb") as theirs, open(child_raw, "rb") as ours:
        offset = 0
        while True:
            a, b = theirs.read(CLUSTER), ours.read(CLUSTER)
            if not b:
                break
            if a != b:
                with open(piece, "wb") as f:
                    f.write(b)
                run(["qemu-io", "-f", form, "-c", f"write -q -s {piece} {offset} {len(b)}", out])
            offset += len(b)
    return out


def case_chains(case):
    """A checkpoint, an overlay, a snapshot of each kind, taken after the
    installation's key changed: the child's key, as its raw copy gives it,
    and --json lists the chain."""
    parent_raw, starts = gpt_windows(case)
    child_raw = changed_key(case, parent_raw, starts[2])
    m = case.maker
    chains = []
    for form in ("qcow2", "vmdk"):
        parent = m.convert(parent_raw, form)
        chains.append((overlay(case, form, parent, parent_raw, child_raw), parent, form.upper() if form == "vmdk"
                       else form))
    for form, qemu, options, suffix in (("vhdx", "vhdx", [], "avhdx"), ("vhd", "vpc", ["-o", "force_size=on"], "vhd"),
                                        ("vdi", "vdi", [], "vdi")):
        parent = m.convert(parent_raw, qemu, options=options)
        child = m.fresh("checkpoint") + "." + suffix
        run([sys.executable, DIFFERENCING, form, parent, parent_raw, child_raw, child])
        chains.append((child, parent, form.upper()))
    for child, parent, name in chains:
        case.inputs.append(child)
        case.inputs.append(parent)
        status, out, _ = program(case.native, child)
        # Status 1: the changed key, KEY_B, is a public one, which cannot be the license.
        case.check(f"{child}: the child's key", (status, out), (1, KEY_B + "\n"))
        case.agrees_with_copy(child, child_raw, 3)
        got = json.loads(program(case.native, "--json", child)[1])
        case.check(f"{child}: --json's chain", got.get("chain"),
                   [{"format": name, "path": child}, {"format": name, "path": os.path.join(os.path.dirname(child),
                                                                                        os.path.basename(parent))}])


def case_vhd_cut_short(case):
    """A dynamic VHD copied only in part: its footer's copy at the start
    serves, and the blocks past the cut are named as such, not as a read
    error of the disk."""
    image, _ = gpt_windows(case)
    converted = case.maker.convert(image, "vpc", "dynamic")
    with open(converted, "r+b") as f:
        f.truncate(4 * MiB)
    case.inputs.append(converted)
    reason = f"{converted}: the VHD's block table points past the end of the file: the image is cut short"
    case.check("a VHD cut short", program(case.native, converted), (2, "", f"{PROGRAM}: {reason}\n"))
    status, out, _ = program(case.native, "--json", converted)
    case.check("a VHD cut short, --json", (status, json.loads(out)["installed"]), (2, {"error": reason}))


def case_bare_partition(case):
    m = case.maker
    volume = m.ntfs(40 * MiB, {"": m.hive(KEY_A)})
    case.inputs.append(volume)
    hive = reference(m, volume, 0)
    case.check("a partition image's key", program(case.native, volume)[:2], program(case.native, hive)[:2])
    installed = json.loads(program(case.native, "--json", volume)[1])["installed"]
    case.check("a partition image has no partition number", "partition" in installed, False)
    case.check("--partition on a partition image", program(case.native, "--partition=1", volume),
               (2, "", f"{PROGRAM}: {volume}: a single volume, without a partition table\n"))
    other = m.ext4(16 * MiB)
    case.inputs.append(other)
    case.check("a partition image of another file system", program(case.native, other),
               (2, "", f"{PROGRAM}: {other}: an ext4 file system: no Windows here\n"))


def case_two_installations(case):
    m = case.maker
    first = m.ntfs(40 * MiB, {"": m.hive(KEY_A)})
    second = m.ntfs(40 * MiB, {"": m.hive(KEY_B, "22631")})
    image, starts = m.disk("gpt", [("size=8M, type=uefi", m.fat(8 * MiB)), (f"size=40M, type={BASIC_DATA}", first),
                                   ("size=16M, type=linux", m.ext4(16 * MiB)),
                                   (f"size=40M, type={BASIC_DATA}", second)])
    case.inputs.append(image)
    status, out, err = program(case.native, image)
    case.check("the default form with two installations", (status, out, err),
               (2, "", f"{PROGRAM}: {image}: 2 Windows installations on this disk, on partitions 2 and 4: pick one "
                       "with --partition=N (--all shows them all)\n"))
    status, out, _ = program(case.native, "--all", image)
    case.check("--all with two installations",
               (status, [line.split("  ")[0:2] for line in out.splitlines()]),
               (0, [["installed (partition 2)", KEY_A], ["installed (partition 4)", KEY_B]]))
    got = json.loads(program(case.native, "--json", image)[1])
    case.check("--json's first installation", (got["installed"]["key"], got["installed"]["partition"]), (KEY_A, 2))
    others = got.get("otherInstallations", [])
    case.check("--json's other installations",
               [(o["partition"], o["installed"]["key"], o["installed"]["partition"]) for o in others], [(4, KEY_B, 4)])
    case.agrees(image, reference(m, image, starts[3]), 4, "--partition=4")
    case.agrees(image, reference(m, image, starts[1]), 2, "--partition=2")


def case_dirty_hive(case):
    m = case.maker
    windows = m.ntfs(40 * MiB, {"": m.hive(KEY_A, dirty=KEY_B)})
    image, starts = m.disk("gpt", [("size=8M, type=uefi", None), (f"size=40M, type={BASIC_DATA}", windows)])
    case.inputs.append(image)
    got = case.agrees(image, reference(m, image, starts[1]), 2)
    case.check("the dirty hive's recovery", (got["installed"]["key"], got["installed"]["recovery"] is not None),
               (KEY_B, True))


def case_bitlocker(case):
    """A partition that starts as BitLocker's do, with nothing behind its
    signature, is named as one that is not read; the real ones are
    tests/bitlocker's."""
    m = case.maker
    image, _ = m.disk("gpt", [("size=8M, type=uefi", m.fat(8 * MiB)), (f"size=4M, type={RESERVED}", None),
                              (f"size=40M, type={BASIC_DATA}", m.bitlocker(40 * MiB))])
    case.inputs.append(image)
    reason = "partition 3: a BitLocker volume whose identifier is not known, which is not read"
    status, out, err = program(case.native, image)
    # No reader on Linux opens such a volume: no steps follow.
    case.check("a BitLocker partition", (status, out, err), (2, "", f"{PROGRAM}: {reason}\n"))
    got = json.loads(program(case.native, "--json", image)[1])
    case.check("a BitLocker partition in --json", got["installed"],
               {"error": reason, "partition": 3, "unlocked": None, "keyId": None})


# A partition type that no table of the program names.
UNNAMED_TYPE = "6A1B5C3E-0D2F-4E8A-9B7C-1D2E3F405162"


def case_no_windows(case):
    m = case.maker
    image, _ = m.disk("gpt", [("size=8M, type=uefi", m.fat(8 * MiB)), ("size=16M, type=linux", m.ext4(16 * MiB)),
                              ("size=8M, type=swap", None), (f"size=16M, type={UNNAMED_TYPE}", m.ext4(16 * MiB)),
                              (f"size=8M, type={UNNAMED_TYPE}", None)])
    case.inputs.append(image)
    for form in ([], ["--all"], ["--json"]):
        status, out, err = program(case.native, *form, image)
        # A type it does not name: the file system alone, said plainly.
        reason = (f"{image}: no Windows installation on this disk: partition 1: EFI system (FAT32), partition 2: "
                  "Linux filesystem (ext4), partition 3: Linux swap, partition 4: an ext4 file system, partition 5: "
                  "no file system that this program reads")
        if not form:
            case.check("no Windows", (status, out, err), (2, "", f"{PROGRAM}: {reason}\n"))
        elif form == ["--all"]:
            case.check("no Windows, --all", (status, out.rstrip("\n").split("  ")[-1]), (2, reason))
        else:
            case.check("no Windows, --json", (status, json.loads(out)["installed"]), (2, {"error": reason}))


def case_stale_gpt(case):
    """A GPT disk (Windows with KEY_A on partition 3) relabelled as MBR over
    the old table, whose one partition holds a newer Windows: Linux reads
    the MBR alone, and so does the program."""
    m = case.maker
    image, _ = gpt_windows(case)
    newer = m.ntfs(40 * MiB, {"": m.hive(KEY_B, "22631")})
    starts = m.relabel(image, "dos", [("start=64M, size=40M, type=7", newer)])
    case.inputs.append(image)
    case.check("what fdisk lists", fdisk_list(image), [(1, 64 * 2048, 40 * 2048)])
    case.check("what mmls lists", mmls_list(image), [("000:000", 64 * 2048, 40 * 2048)])
    partx = run(["partx", "-g", "-o", "NR,START,SECTORS", image]).stdout.decode().split()
    case.check("what partx lists", partx, ["1", str(64 * 2048), str(40 * 2048)])
    note = ("the disk also holds an older GPT, without the protective MBR that makes it count: it is read by its "
            "MBR, as Linux reads it")
    case.agrees(image, reference(m, image, starts[0]), 1, warning=note)
    status, out, _ = program(case.native, "--all", image)
    # Status 1: the newer Windows's key is a public one, which cannot be the license.
    case.check("--all lists the MBR's partition alone", (status, [line.split("  ")[0] for line in out.splitlines()]),
               (1, ["installed (partition 1)"]))


def case_backup_gpt(case):
    """A GPT disk whose primary header is damaged: the backup serves, as
    fdisk reads it, and the key comes with a warning that says so."""
    m = case.maker
    image, starts = gpt_windows(case)
    with open(image, "r+b") as f:
        f.seek(512 + 40)  # the primary header's first usable LBA, which its CRC covers
        byte = f.read(1)[0]
        f.seek(512 + 40)
        f.write(bytes([byte ^ 0x10]))
    case.inputs.append(image)
    done = subprocess.run(["fdisk", "-l", image], capture_output=True, text=True)
    case.check("fdisk reads the backup", "primary GPT table is corrupt, but the backup appears OK" in done.stderr, True)
    case.check("fdisk's partitions", [number for number, _, _ in fdisk_list(image)], [1, 2, 3, 4])
    case.agrees(image, reference(m, image, starts[2]), 3,
                warning="the disk's primary GPT is damaged: its backup, at the disk's end, was read")


def case_cut_image(case):
    """A GPT disk image whose copy stopped early: its partitions run past its
    end, and are read as far as they go, as mmls lists them and icat reads
    what lies before the cut."""
    m = case.maker
    image, starts = gpt_windows(case)
    hive = reference(m, image, starts[2])
    first, cluster = hive_clusters(image, starts[2])
    end = starts[2] + 48 * MiB
    past = f"{PROGRAM}: partition 4 lies past the end of the image: was the copy finished?\n"
    cuts = [
        # name, bytes kept, what the default form says when the key cannot be read (None: the key, with a warning)
        ("after the hive", end - 8 * MiB, None),
        ("at the hive's first cluster", starts[2] + first * cluster,
         f"{PROGRAM}: partition 3 is cut short by the end of the image: was the copy finished?\n" + past),
        ("before the partition", starts[2] - 2 * MiB,
         f"{PROGRAM}: partition 3 lies past the end of the image: was the copy finished?\n"),
    ]
    for name, kept, reason in cuts:
        cut = m.fresh("cut") + ".img"
        shutil.copy(image, cut)
        os.truncate(cut, kept)
        case.inputs.append(cut)
        listed = [entry for entry in mmls_list(cut) if entry[0] == "002"]
        case.check(f"{name}: mmls lists partition 3 whole", listed, [("002", starts[2] // 512, 48 * 2048)])
        ifind = subprocess.run(["ifind", "-o", str(starts[2] // 512), "-n", "/Windows/System32/config/SOFTWARE", cut],
                               capture_output=True, text=True)
        read = ifind.returncode == 0 and subprocess.run(
            ["icat", "-o", str(starts[2] // 512), cut, ifind.stdout.strip()], capture_output=True).stdout
        with open(hive, "rb") as f:
            whole = read == f.read()
        case.check(f"{name}: icat reads the hive whole", whole, reason is None)
        if reason is None:
            case.agrees(cut, hive, 3, warning="partition 3 is cut short by the end of the image; partition 4 lies "
                                              "past the end of the image: was the copy finished?")
        else:
            case.check(name, program(case.native, cut), (2, "", reason))
        # Asked for by its number, the partition says the same of itself.
        status, _, err = program(case.native, "--partition=3", cut)
        case.check(f"{name}: --partition=3", (status, err.splitlines()[:1] if reason else status),
                   (2, reason.splitlines()[:1]) if reason else (0, 0))


def case_sector_sizes(case):
    """A disk of 4096-byte sectors in a VHDX and a VHD (which say 512) and on
    a loop device of 512, and one of 512 on a loop device of 4096 (a USB
    enclosure's): the GPT is read at the size it lies in, with a note."""
    m = case.maker
    if os.geteuid() != 0:
        raise Skip("the disks' other sector size needs loop devices")
    image, starts = gpt_windows(case, 4096)
    hive = reference(m, image, starts[2], 4096)
    case.check("fdisk lists the Windows partition at 4096 bytes a sector",
               fdisk_list(image, 4096)[2][1] * 4096, starts[2])

    def note(size, who, given):
        return (f"the disk's partitions lie in sectors of {size} bytes, where {who} says {given}: they are read in "
                f"sectors of {size}")

    for form, who in (("vhdx", "the VHDX image"), ("vpc", "the VHD image")):
        converted = m.convert(image, form, "dynamic")
        case.inputs.append(converted)
        case.agrees(converted, hive, 3, warning=note(4096, who, 512))
    loop = attach(image)
    try:
        case.agrees(loop, hive, 3, warning=note(4096, "the device", 512))
    finally:
        run(["losetup", "-d", loop])
    small, small_starts = gpt_windows(case)
    case.inputs.append(small)
    loop = attach(small, "--sector-size", "4096")
    try:
        case.agrees(loop, reference(m, small, small_starts[2]), 3, warning=note(512, "the device", 4096))
    finally:
        run(["losetup", "-d", loop])


def case_damaged_data_volume(case):
    """Beside Windows on partition 3, an NTFS data partition 4 whose MFT
    record 0 and its mirror are torn: it cannot be read, may hold another
    Windows, and is named, never counted."""
    m = case.maker
    windows = m.ntfs(40 * MiB, {"": m.hive(KEY_A)})
    data = m.ntfs(16 * MiB, {})
    torn(data)
    image, starts = m.disk("gpt", [("size=8M, type=uefi", m.fat(8 * MiB)), (f"size=4M, type={RESERVED}", None),
                                   (f"size=40M, type={BASIC_DATA}", windows), (f"size=16M, type={BASIC_DATA}", data)])
    case.inputs.append(image)
    fls = subprocess.run(["fls", "-o", str(starts[3] // 512), image], capture_output=True)
    case.check("sleuthkit cannot read partition 4's files", fls.returncode != 0, True)
    warning = "partition 4 (NTFS) could not be read and may hold another Windows"
    case.agrees(image, reference(m, image, starts[2]), 3, warning=warning)
    status, out, _ = program(case.native, "--all", image)
    lines = out.splitlines()
    case.check("--all's names", (status, [line.split("  ")[0] for line in lines]),
               (0, ["installed (partition 3)", "installed (partition 4)"]))
    reason = lines[1].rstrip().split("  ")[-1] if len(lines) > 1 else ""
    case.check("partition 4's reason", reason,
               "partition 4: the NTFS volume cannot be read: record 0 is torn (its update sequence does not match at "
               "byte 510), and its mirror's record 0 too")
    others = json.loads(program(case.native, "--json", image)[1]).get("otherInstallations", [])
    case.check("--json's other partitions", [(o["partition"], o["installed"].get("error")) for o in others],
               [(4, reason)])


def case_device_names(case):
    """A partition of Vista's BitLocker, which this program does not read,
    of a disk given by links such as udev makes (/dev/disk/by-id/ata-...,
    wwn-...), here in a folder of the test's own, to a loop device:
    dislocker's steps name the kernel's devices, the partition's only where
    the kernel has made it, and else the step that makes it."""
    m = case.maker
    if os.geteuid() != 0:
        raise Skip("a loop device needs root")
    image, _ = m.disk("gpt", [("size=8M, type=uefi", m.fat(8 * MiB)), (f"size=4M, type={RESERVED}", None),
                              (f"size=40M, type={BASIC_DATA}", m.bitlocker(40 * MiB, vista=True))])
    case.inputs.append(image)
    loop = attach(image)
    try:
        links = os.path.join(m.folder, "by-id")
        os.makedirs(links)
        named = [os.path.join(links, "ata-QEMU_HARDDISK_QM00001"), os.path.join(links, "wwn-0x5000c500a1b2c3d4")]
        for link in named:
            os.symlink(loop, link)
        run(["partx", "--add", loop])
        case.check("fdisk names the partition", [f"{loop}p{n}" for n, _, _ in fdisk_list(loop)][2:], [f"{loop}p3"])
        for given in [loop, *named]:
            err = program(case.native, given)[2]
            case.check(f"{given}: the partition's device",
                       (f"    sudo dislocker -r -V {loop}p3 -p -- /mnt/vista\n" in err, "partx" in err),
                       (True, False))
        # Without the partitions, as losetup attaches a file without --partscan.
        run(["partx", "--delete", loop])
        err = program(case.native, named[1])[2]
        case.check("the step that makes the partition",
                   (f"    sudo partx --add {loop}\n    sudo mkdir -p /mnt/vista\n    sudo dislocker -r -V {loop}p3 "
                    in err), True)
        run(["partx", "--add", loop])
        with open(f"{loop}p3", "rb") as f:
            case.check("the step made the partition named", f.read(11)[3:], b"-FVE-FS-")
    finally:
        subprocess.run(["partx", "--delete", loop], capture_output=True)
        run(["losetup", "-d", loop])


def case_empty_device(case):
    if os.geteuid() != 0:
        raise Skip("a loop device needs root")
    empty = case.maker.fresh("empty")
    open(empty, "wb").close()
    loop = attach(empty)
    try:
        case.check("an empty device", program(case.native, loop),
                   (2, "", f"{PROGRAM}: {loop}: the device is empty (0 bytes)\n"))
    finally:
        run(["losetup", "-d", loop])


CASES = {
    "gpt": case_gpt,
    "gpt-4096": case_gpt_4096,
    "mbr-logical": case_mbr_logical,
    "vhd-vhdx": case_containers,
    "vhd-cut-short": case_vhd_cut_short,
    "qcow2": case_qcow2,
    "vdi": case_vdi,
    "vmdk": case_vmdk,
    "e01": case_e01,
    "chains": case_chains,
    "bare-partition": case_bare_partition,
    "two-installations": case_two_installations,
    "dirty-hive": case_dirty_hive,
    "bitlocker": case_bitlocker,
    "no-windows": case_no_windows,
    "stale-gpt": case_stale_gpt,
    "backup-gpt": case_backup_gpt,
    "cut-image": case_cut_image,
    "sector-sizes": case_sector_sizes,
    "damaged-data-volume": case_damaged_data_volume,
    "device-names": case_device_names,
    "empty-device": case_empty_device,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["list", "run"])
    parser.add_argument("case", nargs="?")
    parser.add_argument("--native")
    args = parser.parse_args()
    if args.action == "list":
        print("\n".join(CASES))
        return 0
    native = os.path.abspath(args.native)

    def body(case):
        CASES[args.case](case)
        case.unchanged()

    return run_in_folder("dpid2key-disk-e2e-", lambda folder: Case(Maker(folder, native), native), body)


if __name__ == "__main__":
    sys.exit(main())
