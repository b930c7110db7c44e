#!/usr/bin/env python3
"""The BitLocker volumes that make_bitlocker_volume writes, judged by
Debian's own readers: each fixture counts only once they all read it.

  bitlocker_fixtures.py list                  the fixtures, one a line
  bitlocker_fixtures.py run NAME --tool PATH  makes one and has it read

For each fixture a plain NTFS volume is made with mkntfs and filled with
ntfscp (no root needed), then written as BitLocker by PATH (the writer).
Then, for each secret the volume has:
  - dislocker-file decrypts it to an image with the plain volume's bytes;
  - bdeinfo unlocks it, and lists the volume's GUID and its protectors as
    the writer made them;
  - cryptsetup bitlkDump dumps the same GUID, protectors, metadata copies
    and relocated sectors, and `cryptsetup open --test-passphrase` accepts
    each recovery password, user password and .BEK file.
What a reader cannot do is written in the fixture's row, with the reason
(LIMITS), and then its refusal is checked to be that one: Debian's libbde
refuses XTS-AES-256 (bdeinfo still parses it, but for a clear key);
cryptsetup 2.6.1 dumps but will not open a volume that holds a clear key,
nor one part way through a conversion, and reads no Vista volume; it and
libbde take the first metadata copy as it stands, so a damaged first copy
is left to dislocker, which checks each copy's CRC; dislocker and libbde
try only a volume's first recovery password; dislocker takes a password's
UTF-8 bytes for its characters and cryptsetup 2.6.1 takes no password
beyond ASCII, so libbde alone reads such a password as Windows stores it;
dislocker gives a part-way volume only up to its encrypted size, and
Vista's first sector with the metadata's cluster where NTFS keeps its MFT
mirror's. Where dislocker cannot give the whole plain volume, libbde's own
view (bdemount, a FUSE mount, as root) is held to it whole.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from case_folder import SKIP, Skip, run_in_folder  # noqa: E402,F401

MiB = 1024 * 1024
RECOVERY = "235818-357951-253979-013365-241120-245575-342914-591910"
PASSWORD = "correct horse battery staple"
WRONG_RECOVERY = "000000-000000-000000-000000-000000-000000-000000-000011"

CIPHERS = ["xts-128", "xts-256", "cbc-128", "cbc-256", "cbc-elephant-128", "cbc-elephant-256"]


def run(command, **kwargs):
    return subprocess.run([str(c) for c in command], capture_output=True, **kwargs)


def must(command, **kwargs):
    done = run(command, **kwargs)
    if done.returncode != 0:
        sys.exit(f"bitlocker_fixtures: {' '.join(map(str, command))} failed:\n{done.stderr.decode(errors='replace')}")
    return done


def make_plain(folder, name, sector=512, size=32 * MiB, sparse=False):
    """An NTFS volume of `size` bytes made by mkntfs, holding a file of
    pseudo-random bytes (so that every cipher has real data to carry);
    `sparse` leaves its free space as holes, never written."""
    image = os.path.join(folder, name)
    with open(image, "wb") as f:
        f.truncate(size)
    must(["mkntfs", "-F", "-Q", "-q", "-s", sector, image])
    data = os.path.join(folder, name + ".data")
    with open(data, "wb") as f:
        f.write(random.Random(name).randbytes(3 * MiB))
    must(["ntfscp", "-q", image, data, "data.bin"])
    os.remove(data)
    if not sparse:
        # Free space written as zeros, not left as holes: a whole image, as
        # a disk gives one.
        with open(image, "r+b") as f:
            for at, end in holes(image):
                f.seek(at)
                f.write(bytes(end - at))
    return image


def cluster_size(plain):
    with open(plain, "rb") as f:
        boot = f.read(14)
    return int.from_bytes(boot[11:13], "little") * boot[13]


def holes(path):
    """The file's holes as (start, end) pairs, as its file system keeps them."""
    found = []
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        at = 0
        while at < size:
            try:
                data = os.lseek(f.fileno(), at, os.SEEK_DATA)
            except OSError:
                data = size
            if data > at:
                found.append((at, data))
            if data >= size:
                break
            at = os.lseek(f.fileno(), data, os.SEEK_HOLE)
    return found


class Made:
    """What the writer says it wrote (its standard output)."""

    def __init__(self, text):
        self.protectors = []  # (kind, GUID, secret or None)
        self.recovery_key_files = []
        for line in text.splitlines():
            words = line.split()
            if words[0] == "volume":
                self.volume = words[1]
            elif words[0] == "cipher":
                self.cipher = words[1]
            elif words[0] == "sector":
                self.sector = int(words[1])
            elif words[0] == "metadata":
                self.metadata = [int(w, 0) for w in words[1:4]]
                self.metadata_size = int(words[4], 0)
            elif words[0] == "relocated":
                self.relocated = (int(words[1], 0), int(words[2], 0))
            elif words[0] == "encrypted-to":
                self.encrypted_to = int(words[1], 0)
            elif words[0] == "state":
                self.state = (int(words[1]), int(words[2]))
            elif words[0] == "protector":
                words = line.split(" ", 3)  # the secret: the rest of the line
                self.protectors.append((words[1], words[2], words[3] if len(words) > 3 else None))
            elif words[0] == "recovery-key-file":
                self.recovery_key_files.append((words[1], line.split(" ", 2)[2]))

    def of(self, kind):
        return [p for p in self.protectors if p[0] == kind]


class Fixture:
    """One row of the table: the writer's options, the plain volume's
    sector size, and what the readers are known not to do with it."""

    def __init__(self, name, options, sector=512, limits=(), wrong=False, sparse=False):
        self.name, self.options, self.sector = name, list(options), sector
        self.limits, self.wrong, self.sparse = list(limits), wrong, sparse
        self.passwords = [o.split("=", 1)[1] for o in options if o.startswith("--password=")]

    def option(self, name):
        values = [o.split("=", 1)[1] for o in self.options if o.startswith(name + "=")]
        return values[-1] if values else None


# What a reader is known not to do, each with the refusal that shows it.
LIMITS = {
    # libbde 20190102 cannot set up the XTS-AES-256 keys (a known bug):
    # bdeinfo parses the volume and lists its protectors, then fails.
    "libbde-xts-256": "libbde_volume_open_read_keys_from_metadata: unable to set keys in encryption context.",
    # cryptsetup 2.6.1 opens no volume that holds a clear key.
    "cryptsetup-clear-key": "Activation of partially decrypted BITLK device is not supported.",
    # cryptsetup opens a volume only in states 4/4.
    "cryptsetup-state": "This BITLK device is in an unsupported state and cannot be activated.",
    # Neither reads Vista's version 1 metadata.
    "cryptsetup-vista": "BITLK version 1 is currently not supported.",
    # cryptsetup 2.6.1 and libbde take the keys from the first copy without
    # checking its CRC; a damaged first copy gives them no key.
    "first-copy": None,
    # dislocker and libbde try only the first recovery password of a volume.
    "first-recovery-password": None,
    # dislocker takes a password's UTF-8 bytes as its characters, and
    # cryptsetup 2.6.1 accepts no password beyond ASCII: libbde alone reads
    # one as Windows stores it, in UTF-16.
    "non-ascii": "No key available with this passphrase.",
    # dislocker gives a volume part way through a conversion only up to its
    # encrypted size.
    "dislocker-part-way": None,
    # dislocker leaves the metadata's cluster in Vista's first sector,
    # where NTFS keeps its MFT mirror's cluster.
    "dislocker-vista": None,
}


def table():
    rows = []
    for cipher in CIPHERS:
        xts256 = ["libbde-xts-256"] if cipher == "xts-256" else []
        layout = ["--layout=windows7"] if "elephant" in cipher else []
        rows.append(Fixture(cipher, [f"--cipher={cipher}", *layout, f"--recovery-password={RECOVERY}",
                                     f"--password={PASSWORD}", "--startup-key", "--tpm"], limits=xts256,
                            wrong=cipher == "xts-128"))
        # Suspended: the clear key beside the protectors.
        rows.append(Fixture(f"{cipher}-suspended", [f"--cipher={cipher}", *layout, "--clear-key",
                                                    "--recovery-password"],
                            limits=xts256 + ["cryptsetup-clear-key"]))
        rows.append(Fixture(f"{cipher}-4k", [f"--cipher={cipher}", *layout, "--recovery-password",
                                             f"--password={PASSWORD}"], sector=4096, limits=xts256))
    rows += [
        # Device encryption waiting for activation: the clear key alone.
        Fixture("waiting-for-activation", ["--clear-key"], limits=["cryptsetup-clear-key"]),
        Fixture("tpm-only", ["--tpm"]),
        Fixture("tpm-and-recovery", ["--tpm", "--recovery-password", "--recovery-key-file"]),
        Fixture("two-recovery-passwords", ["--recovery-password", f"--recovery-password={RECOVERY}",
                                           "--recovery-key-file"]),
        Fixture("startup-key-only", ["--startup-key"]),
        Fixture("password-only", [f"--password={PASSWORD}"], wrong=True),
        Fixture("password-beyond-ascii", ["--password=anaconda\u00a3", "--recovery-password"]),
        Fixture("encrypting-part-way", ["--recovery-password", "--encrypted-to=0x1000000"],
                limits=["cryptsetup-state", "dislocker-part-way"]),
        Fixture("decrypting-part-way", ["--recovery-password", "--encrypted-to=0x1400000", "--converting=decrypting"],
                limits=["cryptsetup-state", "cryptsetup-clear-key", "dislocker-part-way"]),
        Fixture("encrypting-part-way-4k", ["--cipher=cbc-elephant-128", "--recovery-password",
                                           "--encrypted-to=0x0c00000"], sector=4096,
                limits=["cryptsetup-state", "dislocker-part-way"]),
        Fixture("damaged-copy-2", ["--recovery-password", f"--password={PASSWORD}", "--damage-copy=2"]),
        Fixture("damaged-copy-1", ["--recovery-password", f"--password={PASSWORD}", "--damage-copy=1"],
                limits=["first-copy"]),
        Fixture("damaged-copies-1-2", ["--recovery-password", "--damage-copy=1", "--damage-copy=2"],
                limits=["first-copy"]),
        Fixture("vista", ["--layout=vista", "--cipher=cbc-elephant-128", "--recovery-password", "--startup-key"],
                limits=["cryptsetup-vista", "dislocker-vista"]),
        Fixture("togo", ["--layout=togo", f"--password={PASSWORD}", "--recovery-password"]),
        Fixture("togo-4k", ["--layout=togo", f"--password={PASSWORD}"], sector=4096),
        Fixture("used-space-only", ["--used-space-only", "--recovery-password"], sparse=True),
    ]
    return {row.name: row for row in rows}


class Case:
    def __init__(self, folder, tool):
        self.folder, self.tool = folder, tool
        self.failures = []
        self.count = 0

    def check(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")

    def fresh(self, stem):
        self.count += 1
        return os.path.join(self.folder, f"{stem}{self.count}")


def sha256_ranges(path, ranges):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for at, end in ranges:
            f.seek(at)
            while at < end:
                chunk = f.read(min(MiB, end - at))
                if not chunk:
                    break
                digest.update(chunk)
                at += len(chunk)
    return digest.hexdigest()


def guid(text):
    return text.lower()


def dislocker(case, volume, method):
    """dislocker-file's plain image of `volume`, opened with `method`
    (its options), or None when it fails."""
    out = case.fresh("dislocker") + ".img"
    done = run(["dislocker-file", "-q", "-r", "-V", volume, *method, "--", out])
    return out if done.returncode == 0 and os.path.exists(out) else None


def bdeinfo(volume, *secret):
    done = run(["bdeinfo", *secret, volume], text=True)
    return done.returncode, done.stdout + done.stderr


def bde_protectors(text):
    kinds = {"Recovery password": "recovery-password", "Password": "password", "Startup key": "startup-key",
             "Clear key": "clear-key", "TPM": "tpm"}
    found = re.findall(r"Identifier\s*:\s*(\S+)\s*\n\s*Type\s*:\s*([^\n]+)", text)
    return sorted((kinds.get(kind.strip(), kind.strip()), guid(id_)) for id_, kind in found)


def bitlk_dump(text):
    """The volume's GUID, protectors, metadata copies and relocated
    sectors as `cryptsetup bitlkDump` prints them."""
    kinds = {"VMK protected with recovery passphrase": "recovery-password",
             "VMK protected with passphrase": "password", "VMK protected with startup key": "startup-key",
             "VMK protected with clear key": "clear-key", "VMK protected with TPM": "tpm"}
    volume = re.search(r"^GUID:\s*(\S+)", text, re.M)
    slots = re.findall(r"GUID:\s*(\S+)\s*\n\s*Protection:\s*([^\n]+)", text)
    areas = [int(o) for o in re.findall(r"FVE metadata area\s*\n\s*Offset:\s*(\d+)", text)]
    header = re.search(r"Volume header\s*\n\s*Offset:\s*(\d+) \[bytes\]\s*\n\s*Size:\s*(\d+)", text)
    return {"volume": guid(volume.group(1)) if volume else None,
            "protectors": sorted((kinds.get(p.strip(), p.strip()), guid(g)) for g, p in slots),
            "metadata": areas, "relocated": (int(header.group(1)), int(header.group(2))) if header else None}


def test_passphrase(volume, secret=None, key_file=None):
    command = ["cryptsetup", "open", "--test-passphrase", "--type", "bitlk", volume]
    if key_file:
        command += ["--key-file", key_file]
    done = run(command, input=(secret or "").encode())
    return done.returncode, done.stderr.decode(errors="replace").strip()


def recovery_key_text(path):
    """The identifier and the recovery key of a saved .TXT, taken as a
    reader takes them: the first GUID after "Identifier:" and the first
    eight groups of digits after "Recovery Key:", whatever the prose."""
    raw = open(path, "rb").read()
    text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8-sig")
    ident = re.search(r"Identifier:\s*([0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12})", text)
    key = re.search(r"Recovery Key:\s*(\d{6}(?:-\d{6}){7})", text)
    return (ident.group(1) if ident else None, key.group(1) if key else None)


class LibbdeView:
    """libbde's decrypted view of a volume, through bdemount's FUSE mount."""

    def __init__(self, case, volume, secret):
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            raise Skip("libbde's view of the whole volume takes a FUSE mount (bdemount), as root")
        self.mount = case.fresh("bdemount")
        os.makedirs(self.mount)
        self.process = subprocess.Popen(["bdemount", *secret, volume, self.mount], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        for _ in range(200):
            if os.path.ismount(self.mount) or self.process.poll() is not None:
                break
            time.sleep(0.05)

    def __enter__(self):
        return os.path.join(self.mount, "bde1") if os.path.ismount(self.mount) else None

    def __exit__(self, *_):
        if os.path.ismount(self.mount):
            run(["umount", self.mount])
        self.process.wait()


class Way:
    """One way into a volume: a secret (or the clear key) as each reader
    takes it. `first` is False for a recovery password after the first."""

    def __init__(self, kind, what, dislocker, bdeinfo, cryptsetup, first=True):
        self.kind, self.what, self.first = kind, what, first
        self.dislocker, self.bdeinfo, self.cryptsetup = dislocker, bdeinfo, cryptsetup


def ways_in(made, fixture):
    ways = []
    for i, (_, _, digits) in enumerate(made.of("recovery-password")):
        ways.append(Way("recovery-password", f"recovery password {digits}", [f"-p{digits}"], ["-r", digits],
                        (digits, None), first=i == 0))
    for password in fixture.passwords:
        ways.append(Way("password", f"password {password!r}", [f"-u{password}"], ["-p", password], (password, None)))
    for _, _, bek in made.of("startup-key"):
        ways.append(Way("startup-key", f"startup key {os.path.basename(bek)}", ["-f", bek], ["-s", bek], (None, bek)))
    if made.of("clear-key"):
        # No secret: dislocker is told to take the clear key, libbde and
        # cryptsetup take it by themselves.
        ways.append(Way("clear-key", "the clear key", ["-c"], [], None))
    return ways


def refusal(limits, reader, way):
    """Why `reader` is known not to open the volume `way`, or None."""
    if not way.first and reader in ("dislocker", "libbde"):
        return "first-recovery-password"  # both try only the first recovery password
    if way.kind == "password" and not way.cryptsetup[0].isascii():
        if reader in ("dislocker", "cryptsetup"):
            return "non-ascii"
    for limit in limits:  # the first that applies, in the row's order
        if limit.startswith(reader) or (limit == "first-copy" and reader in ("libbde", "cryptsetup")):
            if limit not in ("dislocker-part-way", "dislocker-vista"):
                return limit
    return None


def judge(case, fixture, plain, volume, made):
    limits = fixture.limits
    size = os.path.getsize(plain)
    # What the plain volume holds that a reader's view must give back: the
    # whole, but for dislocker's known cuts; only its data where the
    # conversion left holes unwritten.
    data = [(0, size)]
    if fixture.sparse:
        data, at = [], 0
        for start, end in holes(plain) + [(size, size)]:
            if start > at:
                data.append((at, start))
            at = end
    seen = [(0, size)]
    if "dislocker-part-way" in limits:
        seen = [(0, made.encrypted_to)]
    elif "dislocker-vista" in limits:
        seen = [(0, 56), (64, size)]
    seen = [(max(a, c), min(b, d)) for a, b in seen for c, d in data if max(a, c) < min(b, d)]
    want = sha256_ranges(plain, seen)
    protectors = sorted((kind, guid(id_)) for kind, id_, _ in made.protectors)
    ways = ways_in(made, fixture)

    # dislocker, with each secret.
    for way in ways:
        out = dislocker(case, volume, way.dislocker)
        if refusal(limits, "dislocker", way):
            case.check(f"dislocker-file with the {way.what}: refuses ({refusal(limits, 'dislocker', way)})",
                       out, None)
            continue
        case.check(f"dislocker-file with the {way.what}: opens", out is not None, True)
        if out is None:
            continue
        case.check(f"dislocker-file with the {way.what}: the plain volume's bytes", sha256_ranges(out, seen), want)
        if "dislocker-vista" in limits:
            with open(out, "rb") as f:
                f.seek(56)
                case.check("dislocker-file on Vista: the metadata's cluster at 56",
                           int.from_bytes(f.read(8), "little"), made.metadata[0] // cluster_size(plain))
        if "dislocker-part-way" in limits:
            case.check("dislocker-file part way: its size", os.path.getsize(out), made.encrypted_to)
        os.remove(out)
    if not ways:
        case.check("dislocker-file without a usable protector: fails", dislocker(case, volume, ["-c"]), None)

    # libbde: it lists what the writer made, and opens with each secret.
    status, text = bdeinfo(volume)
    if "libbde-xts-256" in limits and made.of("clear-key"):
        # With a clear key libbde sets up the keys to list anything at all.
        case.check("bdeinfo on XTS-AES-256 with a clear key: libbde's known refusal", LIMITS["libbde-xts-256"] in text,
                   True)
    else:
        case.check("bdeinfo: the volume", guid(made.volume) in text.lower(), True)
        case.check("bdeinfo: the protectors", bde_protectors(text), protectors)
    for way in ways:
        status, text = bdeinfo(volume, *way.bdeinfo)
        why = refusal(limits, "libbde", way)
        if why in LIMITS and LIMITS[why]:
            case.check(f"bdeinfo with the {way.what}: libbde's known refusal ({why})", LIMITS[why] in text, True)
        elif why:
            case.check(f"bdeinfo with the {way.what}: refuses ({why})", status != 0 or "Unable to unlock" in text, True)
        else:
            case.check(f"bdeinfo with the {way.what}: unlocks", (status, "Unable to unlock" in text), (0, False))
    if not ways:
        case.check("bdeinfo without a usable protector: cannot unlock", "Unable to unlock volume." in text, True)
    # libbde's view of the whole volume, where dislocker cannot give it.
    dislocker_cut = {"dislocker-part-way", "dislocker-vista"} & set(limits) or any(
        refusal(limits, "dislocker", w) == "non-ascii" for w in ways)
    opener = next((w for w in ways if not refusal(limits, "libbde", w)), None)
    if dislocker_cut and opener:
        with LibbdeView(case, volume, opener.bdeinfo) as view:
            case.check("bdemount: mounts", view is not None, True)
            if view is not None:
                whole = [(a, min(b, os.path.getsize(view))) for a, b in data]
                case.check("bdemount: the plain volume's bytes, whole", sha256_ranges(view, whole),
                           sha256_ranges(plain, whole))

    # cryptsetup: its dump, then each secret.
    done = run(["cryptsetup", "bitlkDump", volume], text=True)
    if "cryptsetup-vista" in limits:
        case.check("cryptsetup bitlkDump on Vista: its known refusal", LIMITS["cryptsetup-vista"] in done.stderr, True)
        return
    case.check("cryptsetup bitlkDump: dumps", (done.returncode, done.stderr.strip()), (0, ""))
    dump = bitlk_dump(done.stdout)
    case.check("cryptsetup bitlkDump: the volume", dump["volume"], guid(made.volume))
    case.check("cryptsetup bitlkDump: the protectors", dump["protectors"], protectors)
    case.check("cryptsetup bitlkDump: the metadata copies", dump["metadata"], made.metadata)
    case.check("cryptsetup bitlkDump: the relocated sectors", dump["relocated"], made.relocated)
    for way in ways:
        if way.cryptsetup is None:
            continue
        status, message = test_passphrase(volume, *way.cryptsetup)
        why = refusal(limits, "cryptsetup", way)
        if why in LIMITS and LIMITS[why]:
            case.check(f"cryptsetup with the {way.what}: its known refusal ({why})", LIMITS[why] in message, True)
        elif why:
            case.check(f"cryptsetup with the {way.what}: refuses ({why})", status != 0, True)
        else:
            case.check(f"cryptsetup --test-passphrase with the {way.what}", (status, message), (0, ""))

    # Each reader tells a wrong secret from the right one, for each kind
    # of secret the volume has.
    if fixture.wrong:
        wrong = {"recovery-password": (["-p" + WRONG_RECOVERY], ["-r", WRONG_RECOVERY], WRONG_RECOVERY),
                 "password": (["-unot the password"], ["-p", "not the password"], "not the password")}
        for kind in sorted({w.kind for w in ways} & set(wrong)):
            method, option, secret = wrong[kind]
            case.check(f"dislocker-file with a wrong {kind}: fails", dislocker(case, volume, method), None)
            case.check(f"bdeinfo with a wrong {kind}: cannot unlock",
                       "Unable to unlock volume." in bdeinfo(volume, *option)[1], True)
            case.check(f"cryptsetup with a wrong {kind}: refuses", test_passphrase(volume, secret)[0] != 0, True)


def check_files(case, fixture, volume, made):
    """The files beside the volume: a .BEK for each startup key, named by
    its protector; a recovery key .TXT for each recovery password when
    asked for, whose identifier and key are that protector's."""
    for _, id_, path in made.of("startup-key"):
        case.check("the .BEK file's name", os.path.basename(path), f"{id_}.BEK")
    if "--recovery-key-file" not in fixture.options:
        case.check("no recovery key file unless asked for", made.recovery_key_files, [])
        return
    recovery = {id_: digits for _, id_, digits in made.of("recovery-password")}
    case.check("a recovery key file for each recovery password", sorted(id_ for id_, _ in made.recovery_key_files),
               sorted(recovery))
    for id_, path in made.recovery_key_files:
        case.check("its name", os.path.basename(path), f"BitLocker Recovery Key {id_}.TXT")
        ident, key = recovery_key_text(path)
        case.check(f"{os.path.basename(path)}: its identifier and key", (ident, key), (id_, recovery.get(id_)))
        # The key read from the file opens the volume, for cryptsetup
        # (which, unlike the others, tries every recovery password).
        case.check(f"{os.path.basename(path)}: its key opens the volume for cryptsetup",
                   test_passphrase(volume, key)[0] if key else None, 0)


def run_fixture(case, fixture):
    plain = make_plain(case.folder, "plain.img", fixture.sector, sparse=fixture.sparse)
    before = sha256_ranges(plain, [(0, os.path.getsize(plain))])
    volume = os.path.join(case.folder, "volume.img")
    done = must([case.tool, *fixture.options, plain, volume], text=True)
    made = Made(done.stdout)
    case.check("the writer leaves the plain volume as it was", sha256_ranges(plain, [(0, os.path.getsize(plain))]),
               before)
    case.check("the volume's size", os.path.getsize(volume), os.path.getsize(plain))
    case.check("the sector size", made.sector, fixture.sector)
    if fixture.sparse:
        # Holes of the plain volume outside the metadata stay holes.
        areas = [(m, m + made.metadata_size) for m in made.metadata] + [(made.relocated[0], sum(made.relocated))]
        kept = [h for h in holes(plain) if not any(a < h[1] and h[0] < b for a, b in areas)]
        case.check("used space only: the plain volume's holes stay holes",
                   all(any(a <= s and e <= b for a, b in holes(volume)) for s, e in kept), True)
        case.check("used space only: there are holes to keep", len(kept) > 0, True)
    judge(case, fixture, plain, volume, made)
    check_files(case, fixture, volume, made)


def first_data(plain, after):
    """The start of the first sector at or above `after` where the plain
    volume holds something other than zeros."""
    with open(plain, "rb") as f:
        f.seek(after)
        at = after
        while True:
            block = f.read(0x10000)
            if not block or any(block):
                break
            at += len(block)
    nonzero = next((i for i, b in enumerate(block) if b), 0)
    return (at + nonzero) // 512 * 512


# What the writer refuses, rather than write a volume that is not what was
# asked for: (name, options, plain volume's maker, exit status, message).
# `{data}` in an option is a place where the plain volume holds data.
REFUSALS = [
    ("metadata-over-data", ["--recovery-password", "--metadata-at={data},0x1800000,0x1c00000"], "ntfs", 1,
     ": metadata copy 1 at {data}: the plain volume has data there"),
    ("relocated-over-data", ["--recovery-password", "--relocated-at={data}"], "ntfs", 1,
     ": the relocated sectors at {data}: the plain volume has data there"),
    ("overlapping-copies", ["--recovery-password", "--metadata-at=0x1800000,0x1808000,0x1c00000"], "ntfs", 1,
     "metadata copy 2 at 0x1808000: overlaps another area"),
    ("mistyped-recovery-password", ["--recovery-password=235818-357951-253970-013365-241120-245575-342914-591910"],
     "ntfs", 2, "--recovery-password: group 3 (253970) is not 11 times a number below 65536"),
    ("short-recovery-password", ["--recovery-password=235818-357951"], "ntfs", 2,
     "--recovery-password: 8 groups of 6 digits, with '-' between them"),
    ("no-protector", ["--cipher=xts-256"], "ntfs", 2, "give at least one protector"),
    ("part-sector-conversion", ["--recovery-password", "--encrypted-to=1000"], "ntfs", 2,
     "--encrypted-to: a multiple of the sector size, at most the volume's size"),
    ("vista-part-way", ["--layout=vista", "--recovery-password", "--encrypted-to=0x1000000"], "ntfs", 2,
     "--layout=vista: Vista's metadata records no conversion and relocates nothing"),
    ("not-ntfs", ["--recovery-password"], "fat", 1, ": not an NTFS volume"),
]


def run_refusal(case, options, maker, status, message):
    if maker == "ntfs":
        plain = make_plain(case.folder, "plain.img")
    else:
        plain = os.path.join(case.folder, "plain.img")
        with open(plain, "wb") as f:
            f.truncate(32 * MiB)
        must(["mkfs.vfat", "-F", "32", plain])
    data = hex(first_data(plain, 0x100000))
    volume = os.path.join(case.folder, "volume.img")
    done = run([case.tool, *[o.replace("{data}", data) for o in options], plain, volume], text=True)
    case.check("the exit status", done.returncode, status)
    case.check("the message", message.replace("{data}", data) in done.stderr, True)
    case.check("nothing on standard output", done.stdout, "")
    case.check("no volume written", os.path.exists(volume), False)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["list", "run"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--tool")
    args = parser.parse_args()
    fixtures = table()
    refusals = {f"refuses-{name}": rest for name, *rest in REFUSALS}
    if args.action == "list":
        print("\n".join([*fixtures, *refusals]))
        return 0
    if args.name in refusals:
        return run_refusal_case(args.tool, refusals[args.name])
    for tool in ("mkntfs", "ntfscp", "dislocker-file", "bdeinfo", "cryptsetup"):
        if shutil.which(tool) is None:
            print(f"bitlocker_fixtures: {tool} is missing (scripts/setup.sh installs it)")
            return 1
    return run_case(args.tool, lambda case: run_fixture(case, fixtures[args.name]))


def run_refusal_case(tool, refusal):
    return run_case(tool, lambda case: run_refusal(case, *refusal))


def run_case(tool, body):
    """Runs `body` on a Case in a folder of its own, which goes afterwards;
    prints each failure, and says 0 (passed), 1 (failed) or SKIP."""
    return run_in_folder("dpid2key-bitlocker-", lambda folder: Case(folder, os.path.abspath(tool)), body)


if __name__ == "__main__":
    sys.exit(main())
