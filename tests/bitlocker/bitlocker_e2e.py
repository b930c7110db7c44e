#!/usr/bin/env python3
"""dpid2key-offline on disks whose Windows partition is encrypted with
BitLocker: volumes that make_bitlocker_volume writes from an NTFS volume
holding a SOFTWARE hive (mkntfs and ntfs-3g, as root: skipped elsewhere),
placed on a GPT disk by sfdisk, and opened by the program itself with each
secret; and the seven volumes Windows made.

  bitlocker_e2e.py list                               the cases, one a line
  bitlocker_e2e.py run CASE --native DIR --images DIR

The reference for the key is the program's own reading of the plain NTFS
volume the fixture was written from (itself read as icat reads it, by
tests/disk): the encrypted disk must give the same installation, but for
its partition and how it was unlocked. No secret ever appears in what the
program prints, its JSON or its arguments, and every input's SHA-256 is
the same after the runs as before.
"""

import argparse
import json
import os
import pty
import re
import resource
import select
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "disk"))
import disk_e2e  # noqa: E402
import fragmenting  # noqa: E402
from disk_e2e import BASIC_DATA, KEY_A, MiB, PROGRAM, Case, Maker, Skip, run, run_in_folder  # noqa: E402

PASSWORD = "correct horse £ battery"


def program(native, *arguments, stdin=None, data=None):
    done = subprocess.run([os.path.join(native, PROGRAM), *arguments], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL if data is None else None, input=data)
    return done.returncode, done.stdout, done.stderr


class Fixture:
    """A BitLocker volume written from `plain` with `options`, what the
    writer said of it, and the disk it is partition 2 of."""

    def __init__(self, case, plain, *options, size=64 * MiB):
        m = case.maker
        self.folder = m.fresh("bitlocker")
        os.makedirs(self.folder)
        self.volume = os.path.join(self.folder, "volume.img")
        said = run([os.path.join(case.native, "make_bitlocker_volume"), *options, plain, self.volume],
                   cwd=self.folder).stdout.decode()
        self.protectors = []  # (kind, id, secret or None)
        self.files = {}
        for line in said.splitlines():
            words = line.split()
            if words[0] == "protector":
                self.protectors.append((words[1], words[2], words[3] if len(words) > 3 else None))
            elif words[0] == "recovery-key-file":
                self.files[words[1]] = os.path.join(self.folder, " ".join(words[2:]))
        self.disk, _ = m.disk("gpt", [("size=8M, type=uefi", m.fat(8 * MiB)),
                                      (f"size={size // MiB}M, type={BASIC_DATA}", self.volume)], size=size + 16 * MiB)
        case.inputs.append(self.disk)

    def secret(self, kind):
        return next(p for p in self.protectors if p[0] == kind)


def plain_volume(case, sector=512):
    m = case.maker
    return m.ntfs(64 * MiB, {"": m.hive(KEY_A)}, sector)


def reference(case, plain):
    """What the program gives for the plain volume, in --json."""
    got = json.loads(program(case.native, "--json", plain)[1])
    return got["installed"]


def write(case, name, text, encoding="utf-8"):
    path = case.maker.path(name)
    with open(path, "w", encoding=encoding, newline="") as f:
        f.write(text)
    return path


def saved_txt(identifier, digits):
    """A recovery key file as Windows saves one: UTF-16 with its mark, CRLF."""
    return ("BitLocker Drive Encryption recovery key\r\n\r\nTo verify that this is the correct recovery key, "
            "compare the start of the following identifier with the identifier value displayed on your PC.\r\n\r\n"
            f"Identifier:\r\n\r\n\t{identifier}\r\n\r\nIf the above identifier matches the one displayed by your PC, "
            f"then use the following key to unlock your drive.\r\n\r\nRecovery Key:\r\n\r\n\t{digits}\r\n\r\n")


def opens(case, fixture, plain, how, arguments, data=None, unlocked=None, key_id=None):
    """The disk gives the plain volume's installation when opened `how`."""
    want = reference(case, plain)
    status, out, err = program(case.native, *arguments, fixture.disk, data=data)
    case.check(f"{how}: the default form", (status, out), (0, KEY_A + "\n"))
    status, out, err = program(case.native, "--json", *arguments, fixture.disk, data=data)
    got = json.loads(out)["installed"] if out else {"status": status, "err": err}
    case.check(f"{how}: how it was unlocked", (got.pop("unlocked", None), got.pop("keyId", None), got.pop("partition", None)),
               (unlocked, key_id, 2))
    case.check(f"{how}: the installation in --json", got, want)
    for _, _, secret in fixture.protectors:
        if secret and not secret.endswith(".BEK"):
            case.check(f"{how}: the secret is not in the output", secret in out + err, False)
    return err


def case_ciphers(case):
    """Each cipher, 512- and 4096-byte sectors, opened with each protector."""
    for cipher, sector in (("xts-128", 512), ("xts-256", 512), ("cbc-128", 512), ("cbc-256", 512),
                           ("cbc-elephant-128", 512), ("cbc-elephant-256", 512), ("xts-128", 4096)):
        plain = plain_volume(case, sector)
        fixture = Fixture(case, plain, f"--cipher={cipher}", "--recovery-password", f"--password={PASSWORD}",
                          "--startup-key", "--recovery-key-file")
        how = f"{cipher}, {sector}-byte sectors"
        kind, rp_id, digits = fixture.secret("recovery-password")
        opens(case, fixture, plain, f"{how}, the saved .TXT", ["--key-file=" + fixture.files[rp_id]],
              unlocked="recovery key", key_id=rp_id)
        _, pw_id, _ = fixture.secret("password")
        opens(case, fixture, plain, f"{how}, the password on standard input", ["--key-file=-"], data=PASSWORD + "\n",
              unlocked="password", key_id=pw_id)
        _, sk_id, bek = fixture.secret("startup-key")
        opens(case, fixture, plain, f"{how}, the .BEK", ["--key-file=" + os.path.join(fixture.folder, bek)],
              unlocked="startup key", key_id=sk_id)


def case_protectors(case):
    """The clear key, TPM alone, and each wrong secret, with its reason and status."""
    plain = plain_volume(case)
    clear = Fixture(case, plain, "--clear-key")
    err = opens(case, clear, plain, "the clear key", [], unlocked="clear key", key_id=clear.secret("clear-key")[1])
    case.check("the clear key's note", "anyone with this disk can read it" in err, True)

    tpm = Fixture(case, plain, "--tpm", "--recovery-password", "--recovery-key-file")
    _, rp_id, digits = tpm.secret("recovery-password")
    status, out, err = program(case.native, tpm.disk)
    case.check("TPM and a recovery key, no secret", (status, out), (2, ""))
    case.check("TPM and a recovery key: the TPM is named", "TPM opens only in that PC's own Windows" in err, True)
    case.check("TPM and a recovery key: the key's ID is named", f"its recovery key (ID {rp_id})" in err, True)
    case.check("TPM and a recovery key: where it is found", "account.microsoft.com/devices/recoverykey" in err, True)
    got = json.loads(program(case.native, "--json", tpm.disk)[1])["installed"]
    case.check("TPM and a recovery key in --json", (got["unlocked"], got["keyId"], got["partition"]), (None, rp_id, 2))
    opens(case, tpm, plain, "TPM and a recovery key, the digits", ["--key-file=-"], data=digits,
          unlocked="recovery key", key_id=rp_id)

    alone = Fixture(case, plain, "--tpm")
    status, out, err = program(case.native, alone.disk)
    case.check("TPM alone", (status, "no recovery key opens it" in err), (2, True))
    status, out, err = program(case.native, "--key-file=-", alone.disk, data=digits)
    case.check("TPM alone, given a recovery key", (status, "no recovery key opens it" in err), (2, True))

    wrong = "".join(str((int(g) + 11) % 720896).zfill(6) + "-" for g in digits.split("-"))[:-1]
    case.check("a wrong recovery key", program(case.native, "--key-file=-", tpm.disk, data=wrong)[:2], (2, ""))
    case.check("a wrong recovery key: the words",
               f"{PROGRAM}: this recovery key does not open partition 2\n" in
               program(case.native, "--key-file=-", tpm.disk, data=wrong)[2], True)
    groups = digits.split("-")
    groups[2] = groups[2][:5] + str((int(groups[2][5]) + 1) % 10)
    status, out, err = program(case.native, "--key-file=-", tpm.disk, data="-".join(groups))
    case.check("a mistyped recovery key", (status, out, err),
               (2, "", f"{PROGRAM}: standard input: group 3 of the recovery key is mistyped: each group is a "
                       "multiple of 11 below 720896\n"))
    other = Fixture(case, plain, "--recovery-password", "--recovery-key-file", "--seed=7")
    _, other_id, _ = other.secret("recovery-password")
    status, out, err = program(case.native, "--key-file=" + other.files[other_id], tpm.disk)
    case.check("another volume's key file", (status, out), (2, ""))
    case.check("another volume's key file: the words",
               f"this recovery key belongs to another volume (its ID is {other_id}; partition 2's is {rp_id})" in err,
               True)
    status, out, err = program(case.native, "--key-file=" + other.files[other_id], alone.disk)
    case.check("another volume's key file on a volume of TPM alone", (status, out, err.splitlines()[:1]),
               (2, "", [f"{PROGRAM}: this recovery key belongs to another volume (its ID is {other_id})"]))
    status, out, err = program(case.native, "--key-file=-", tpm.disk, data=PASSWORD)
    case.check("a password for a volume without one", (status, "partition 2 has no password" in err), (2, True))


def case_states(case):
    """Part way through encryption, and through decryption (which Windows
    does with a clear key, from the volume's end), and one damaged copy of
    the metadata."""
    plain = plain_volume(case)
    part = Fixture(case, plain, "--recovery-password", f"--encrypted-to={16 * MiB}")
    _, rp_id, digits = part.secret("recovery-password")
    err = opens(case, part, plain, "part way", ["--key-file=-"], data=digits, unlocked="recovery key", key_id=rp_id)
    case.check("part way: the note", err.splitlines(),
               [f"{PROGRAM}: partition 2 is encrypted with BitLocker only part way: its encryption stopped at byte "
                f"{16 * MiB} of {64 * MiB}, and the rest was read as it stands, not yet encrypted"])
    back = Fixture(case, plain, "--recovery-password", f"--encrypted-to={40 * MiB}", "--converting=decrypting")
    _, ck_id, _ = back.secret("clear-key")
    err = opens(case, back, plain, "decrypting part way", [], unlocked="clear key", key_id=ck_id)
    case.check("decrypting part way: the notes", err.splitlines(),
               [f"{PROGRAM}: partition 2 is encrypted with BitLocker, but its key is stored in the clear (it is being "
                "decrypted): anyone with this disk can read it",
                f"{PROGRAM}: partition 2 is encrypted with BitLocker only part way: its decryption stopped at byte "
                f"{40 * MiB} of {64 * MiB}, and the rest was read as it stands, decrypted already"])
    damaged = Fixture(case, plain, "--recovery-password", "--damage-copy=1")
    _, rp_id, digits = damaged.secret("recovery-password")
    status, out, err = program(case.native, "--all", "--key-file=-", damaged.disk, data=digits)
    case.check("a damaged copy", (status, "copy 1 of BitLocker's metadata is damaged" in out), (0, True))


def case_refused(case):
    """Vista's BitLocker and BitLocker To Go are named, and not read; for
    Vista's, the steps of Debian's dislocker, which reads it, are given, on
    the partition by its offset in the image."""
    plain = plain_volume(case)
    for layout, words in (("vista", "the BitLocker of Windows Vista"), ("togo", "BitLocker To Go")):
        fixture = Fixture(case, plain, f"--layout={layout}", "--recovery-password")
        status, out, err = program(case.native, fixture.disk)
        case.check(f"{layout}: named", (status, out, words in err), (2, "", True))
        steps = err.splitlines()[1:]
        if layout == "togo":
            case.check("To Go: no steps", steps, [])
            continue
        start = json.loads(run(["sfdisk", "--json", fixture.disk]).stdout)["partitiontable"]["partitions"][1]["start"]
        case.check("Vista: dislocker's steps", steps,
                   [f"{PROGRAM}: Debian's dislocker reads partition 2 read-only (it asks for the recovery key), and "
                    "this program then reads the plain volume it shows:",
                    "    sudo mkdir -p /mnt/vista",
                    f"    sudo dislocker -r -V {fixture.disk} -O {start * 512} -p -- /mnt/vista",
                    f"    sudo ./{PROGRAM} --all /mnt/vista/dislocker-file"])
        # The steps, run (the recovery key given to dislocker, not asked),
        # give the plain volume's installation.
        mount = case.maker.fresh("vista")
        os.makedirs(mount)
        dislocker = [word for word in steps[2].split()[1:]]
        dislocker[dislocker.index("-p")] = "-p" + fixture.secret("recovery-password")[2]
        run([mount if word == "/mnt/vista" else word for word in dislocker])
        try:
            got = json.loads(program(case.native, "--json", os.path.join(mount, "dislocker-file"))[1])["installed"]
        finally:
            run(["umount", mount])
        case.check("Vista: the installation dislocker shows", got, reference(case, plain))


def case_prompt(case):
    """On a terminal, the program asks, without echo, naming the partition
    and the key's ID; a wrong secret is said, and asked again."""
    plain = plain_volume(case)
    fixture = Fixture(case, plain, "--recovery-password", f"--password={PASSWORD}")
    _, rp_id, digits = fixture.secret("recovery-password")
    leader, follower = pty.openpty()
    # Started with core dumps allowed, as far as the hard limit goes, so
    # that the program's own limit is what it set.
    def allow_core():
        hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

    done = subprocess.Popen([os.path.join(case.native, PROGRAM), fixture.disk], stdin=follower,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=allow_core)
    os.close(follower)
    echoed = b""
    said = b""
    core = None  # the program's limit on a core dump, as it waits for the secret

    def answer(text, prompts):
        """Types `text` once standard error holds the prompt for the
        `prompts`th time: the program may drop what was typed before it
        turned echo off, however slowly it gets there."""
        nonlocal echoed, said, core
        deadline = time.monotonic() + 60
        while said.count(b"password: ") < prompts:
            if time.monotonic() > deadline or done.poll() is not None:
                return
            if select.select([done.stderr], [], [], 0.2)[0]:
                said += os.read(done.stderr.fileno(), 4096)
        if core is None:
            with open(f"/proc/{done.pid}/limits") as limits:
                core = next(line.split()[4:6] for line in limits if line.startswith("Max core file size"))
        os.write(leader, text.encode() + b"\n")
        time.sleep(0.2)
        while select.select([leader], [], [], 0.2)[0]:
            try:
                echoed += os.read(leader, 1024)
            except OSError:
                break

    answer("wrong password", 1)
    answer(PASSWORD, 2)
    out, rest = done.communicate(timeout=60)
    os.close(leader)
    out = out.decode()
    err = (said + rest).decode()
    case.check("the prompt: the key", (done.returncode, out), (0, KEY_A + "\n"))
    case.check("the prompt names the partition and the key's ID",
               f"{PROGRAM}: partition 2 is encrypted with BitLocker: type its recovery key (ID {rp_id}), or its "
               "password: " in err, True)
    case.check("the prompt: a wrong one said", f"{PROGRAM}: this password does not open partition 2\n" in err, True)
    case.check("the prompt: nothing typed is echoed", (PASSWORD.encode() in echoed, b"wrong" in echoed), (False, False))
    case.check("the prompt: no core dump would hold the secret", core, ["0", "0"])


def fragmented_volume(case):
    """A 64 MiB NTFS whose hive (some 2 MB) lies in over a hundred fragments.
    Room for BitLocker's metadata is made first, as Windows makes it: files
    of zeros in System Volume Information, one for each copy (the first
    with the relocated sectors after it). Then the MFT is grown (names made
    and removed), the volume filled with files of 4 KiB and thinned to
    every other one, and the hive copied into the gaps: the files of zeros
    are then the only room left for the writer."""
    m = case.maker
    folder = m.fresh("hive")
    os.makedirs(folder)
    fillers = []
    for i in range(300):
        fillers += ["--sz", f"Filler{i:04d}", chr(ord("a") + i % 26) * 3000]
    run([os.path.join(case.native, "make_test_hive"), os.path.join(folder, "SOFTWARE"), "--value", "3",
         bytes(disk_e2e.key_field.product_id(KEY_A)).hex(), "--current-build", "7601", *fillers])
    volume = m.ntfs(64 * MiB, {})
    mount = m.fresh("mount")
    os.makedirs(mount)
    run(["ntfs-3g", volume, mount])
    try:
        room = os.path.join(mount, "System Volume Information")
        os.makedirs(room)
        for copy, size in ((1, 72 * 1024), (2, 64 * 1024), (3, 64 * 1024)):
            with open(os.path.join(room, f"FVE2.{{e40ad34d-dae9-4bc7-95bd-b16218c10f72}}.{copy}"), "wb") as f:
                f.write(bytes(size))
        fragmenting.fill_and_thin(os.path.join(mount, "filler"), 4096, grow_mft=3000)
        config = os.path.join(mount, "Windows", "System32", "config")
        os.makedirs(config)
        shutil.copy(os.path.join(folder, "SOFTWARE"), config)
    finally:
        run(["umount", mount])
    return volume


def case_fragmented(case):
    """A hive in over a hundred fragments inside the volume, as ntfsinfo
    lists it: opened with the saved .TXT, it gives the plain volume's
    installation."""
    plain = fragmented_volume(case)
    info = run(["ntfsinfo", "-v", "-F", "/Windows/System32/config/SOFTWARE", plain]).stdout.decode()
    fragments = sum(int(n) for n in re.findall(r"Total runs: \d+ \(fragments: (\d+)\)", info))
    case.check("the hive lies in over a hundred fragments", fragments > 100, True)
    fixture = Fixture(case, plain, "--recovery-password", "--recovery-key-file")
    _, rp_id, _ = fixture.secret("recovery-password")
    opens(case, fixture, plain, "a fragmented hive", ["--key-file=" + fixture.files[rp_id]], unlocked="recovery key",
          key_id=rp_id)


def case_windows_volumes(case):
    """A volume Windows made, on a disk, opened with its saved .TXT: its
    NTFS holds test data over part of its MFT, and is said to be unreadable
    as any other NTFS partition would be."""
    images = case.images
    volume = os.path.join(images, "bitlk-aes-xts-128.img")
    m = case.maker
    disk, _ = m.disk("gpt", [(f"size=100M, type={BASIC_DATA}", volume)], size=110 * MiB)
    case.inputs.append(disk)
    txt = write(case, "key.TXT", "\ufeff" + saved_txt("64311DEA-4587-4029-924A-BA299647998E",
                                                        "235818-357951-253979-013365-241120-245575-342914-591910"),
                "utf-16-le")
    status, out, err = program(case.native, "--key-file=" + txt, disk)
    case.check("Windows' volume with its .TXT", (status, out, err),
               (2, "", f"{PROGRAM}: partition 1: the NTFS volume cannot be read: record 10 is not a file record\n"))
    status, out, err = program(case.native, disk)
    case.check("Windows' volume without a secret", (status, out), (2, ""))
    case.check("Windows' volume without a secret: what opens it",
               "it opens with its recovery key (ID 64311DEA-4587-4029-924A-BA299647998E), or its password" in err, True)


CASES = {
    "ciphers": case_ciphers,
    "protectors": case_protectors,
    "states": case_states,
    "refused": case_refused,
    "prompt": case_prompt,
    "fragmented": case_fragmented,
    "windows-volumes": case_windows_volumes,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["list", "run"])
    parser.add_argument("case", nargs="?")
    parser.add_argument("--native")
    parser.add_argument("--images")
    args = parser.parse_args()
    if args.action == "list":
        print("\n".join(CASES))
        return 0
    native = os.path.abspath(args.native)

    def make(folder):
        case = Case(Maker(folder, native), native)
        case.images = os.path.abspath(args.images) if args.images else ""
        return case

    def body(case):
        CASES[args.case](case)
        case.unchanged()

    return run_in_folder("dpid2key-bitlocker-e2e-", make, body)


if __name__ == "__main__":
    sys.exit(main())
