#!/usr/bin/env python3
"""Holds core/'s groups to their layers: every include runs down, and the
rules are the links CMake makes.

  include_rules.py CORE        checks the sources under CORE (the core/ folder)
  include_rules.py --self-test checks the checker on small trees of its own

Each folder of core/ is a group, with its own library (core_GROUP, a "/"
written "_") declared in the folder's CMakeLists.txt. A source may include
its own group's headers, those of the groups its row below names, the
platform's declarations (platform_api.h) and the system's headers; nothing
else: no group above it, and nothing of windows/, offline/ or the stand-in.
A header of core is named in quotes, by its group's folder, never in angle
brackets. Each row is the group's direct links in its CMakeLists.txt, no
more and no fewer, so that what a source may include is what its library
links.
"""

import os
import re
import sys
import tempfile

# The groups each group may include besides itself, and why it needs each.
MAY_INCLUDE = {
    "base": {},
    "key": {
        "base": "the product id value is read through the checked views of byte_reader.h into a Buffer, and its "
                "reasons written with the TextWriter",
    },
    "hive": {
        "base": "the reader reads a hive through ByteSource and the checked views, keeps cells in a Buffer, and words "
                "its damage with the TextWriter",
    },
    "hive/logs": {
        "hive": "the logs bring the hive's base block and bins up to date for the reader, which then reads them",
        "base": "the logs are read through the checked views into Buffers; a log that cannot be used is named with "
                "its FileError",
    },
    "firmware": {
        "key": "the table's key is the same 29 characters the key decoder writes",
        "base": "the table is read through the checked views, and its doubts written with the TextWriter",
    },
    "disk": {
        "base": "containers, tables and volumes are read through ByteSource and the checked views",
    },
    "disk/ntfs": {
        "base": "the volume is read through ByteSource and the checked views, a file's runs into a Buffer",
    },
    # The offline program's alone: findings and report never see it, so
    # that dpid2key.exe links neither it nor mbedTLS.
    "disk/bitlocker": {
        "disk": "a BitLocker volume is a partition's range, and its view is read as any volume by what it holds",
        "base": "the metadata is read through ByteSource and the checked views, and its damage worded with the "
                "TextWriter; keys live in Buffers that are wiped",
    },
    # The offline program's alone: nothing above them reads an image.
    "disk/images": {
        "disk": "the formats read the disk layer's checksums, GUIDs and ranges, and give the disk it reads",
        "base": "each format reads its file through ByteSource and the checked views, and its tables into Buffers",
    },
    "findings": {
        "disk/ntfs": "an installation is found on an NTFS volume's files as in a folder",
        "firmware": "the firmware's finding is its key table's",
        "hive/logs": "a dirty hive is read with its logs applied",
        "hive": "the installation's finding is the SOFTWARE hive's value and facts",
        "key": "a value's finding is its key, whether that is a public one, or why it holds none",
        "base": "findings carry FileErrors, and their reasons are written with the TextWriter",
    },
    "report": {
        "findings": "the report turns the findings into words",
        "base": "every form is written through the TextWriter; text from outside is decoded as UTF-8 to be escaped",
    },
}
# Names that are no group's but that a group may include.
PLATFORM = {"platform_api.h"}
GENERATED = {"key": {"known_keys_table.inc"}}

QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
ANGLED = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.M)
LINKS = re.compile(r"target_link_libraries\(\s*core_(\w+)\s+([^)]*)\)")


def library(group):
    return "core_" + group.replace("/", "_")
# System headers that only some groups may include: mbedTLS is the
# BitLocker layer's alone, so that dpid2key.exe never links it.
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>/]+)/[^>]*>', re.M)
SYSTEM_ONLY = {"mbedtls": {"disk/bitlocker"}}


def group_of(relative):
    """The group of a path below core/: the longest group that is a folder of it."""
    folder = os.path.dirname(relative).replace(os.sep, "/")
    best = None
    for group in MAY_INCLUDE:
        if folder == group or folder.startswith(group + "/"):
            if best is None or len(group) > len(best):
                best = group
    return best


def links_of(core, group):
    """The core libraries that the group's library links, as groups, from
    its folder's CMakeLists.txt; None when it declares no links."""
    path = os.path.join(core, group, "CMakeLists.txt")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        text = f.read()
    by_library = {library(other): other for other in MAY_INCLUDE}
    for name, arguments in LINKS.findall(text):
        if "core_" + name == library(group):
            return {by_library[word] for word in arguments.split() if word in by_library}
    return set()


def problems_in(core):
    problems = []
    for group, rules in MAY_INCLUDE.items():
        linked = links_of(core, group)
        if linked is None:
            problems.append(f"{group}: no CMakeLists.txt declares its library {library(group)}")
            continue
        for other in sorted(set(rules) - linked):
            problems.append(f"{group}: may include {other}, which {library(group)} does not link")
        for other in sorted(linked - set(rules)):
            problems.append(f"{group}: {library(group)} links {library(other)}, which its row does not name")
    for root, _, files in os.walk(core):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(root, name)
            relative = os.path.relpath(path, core)
            group = group_of(relative)
            if group is None:
                problems.append(f"{relative}: in no group (put it in one of {sorted(MAY_INCLUDE)})")
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for system in SYSTEM_INCLUDE.findall(text):
                if system in SYSTEM_ONLY and group not in SYSTEM_ONLY[system]:
                    problems.append(f"{relative}: {group} includes <{system}/...>, which only "
                                    f"{sorted(SYSTEM_ONLY[system])} may")
            for included in ANGLED.findall(text):
                if os.path.exists(os.path.join(core, included)):
                    problems.append(f'{relative}: includes <{included}>, a header of core: name it "{included}"')
            for included in QUOTED.findall(text):
                if included in PLATFORM or included in GENERATED.get(group, set()):
                    continue
                target = group_of(included)
                if target is None or not os.path.exists(os.path.join(core, included)):
                    problems.append(f'{relative}: includes "{included}", which is no header of core')
                elif target != group and target not in MAY_INCLUDE[group]:
                    problems.append(f'{relative}: {group} includes "{included}" of {target}, which it never may')
    return problems


def self_test():
    """A tree that keeps the rules passes; each tree that breaks one fails."""

    def tree(files):
        core = tempfile.mkdtemp()
        for path, text in files.items():
            os.makedirs(os.path.join(core, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(core, path), "w", encoding="utf-8") as f:
                f.write(text)
        return core

    def cmake(group):
        links = " ".join(library(other) for other in MAY_INCLUDE[group])
        return (f"add_library({library(group)} STATIC a.cpp)\n"
                + (f"target_link_libraries({library(group)} PUBLIC {links})\n" if links else ""))

    good = {f"{group}/CMakeLists.txt": cmake(group) for group in MAY_INCLUDE}
    good.update({
        "base/buffer.h": '#include "platform_api.h"\n#include <cstddef>\n',
        "hive/hive_reader.h": '#include "base/buffer.h"\n',
        "hive/logs/hive_recovery.h": '#include "hive/hive_reader.h"\n',
        "key/known_keys.cpp": '#include "known_keys_table.inc"\n#include "base/buffer.h"\n',
        "report/report.h": '#include "base/buffer.h"\n',
    })
    cases = [
        ("the rules kept", {}, 0),
        ("base includes a group above it", {"base/utf8.h": '#include "hive/hive_reader.h"\n'}, 1),
        ("the reader includes its logs", {"hive/hive_reader.cpp": '#include "hive/logs/hive_recovery.h"\n'}, 1),
        ("the report includes the reader", {"report/report.cpp": '#include "hive/hive_reader.h"\n'}, 1),
        ("core includes the stand-in", {"base/utf8.cpp": '#include "standin.h"\n'}, 1),
        ("a file in no group", {"loose.h": "\n"}, 1),
        ("a generated file outside its group", {"hive/x.cpp": '#include "known_keys_table.inc"\n'}, 1),
        ("mbedTLS outside the BitLocker layer", {"report/x.cpp": "#include <mbedtls/aes.h>\n"}, 1),
        ("mbedTLS in the BitLocker layer", {"disk/bitlocker/x.cpp": "#include <mbedtls/aes.h>\n"}, 0),
        ("a header of core in angle brackets", {"base/utf8.cpp": "#include <hive/hive_reader.h>\n"}, 1),
        ("a header of its own group in angle brackets", {"hive/x.cpp": "#include <hive/hive_reader.h>\n"}, 1),
        ("a rule its library does not link",
         {"report/CMakeLists.txt": "add_library(core_report STATIC a.cpp)\n"
                                   "target_link_libraries(core_report PUBLIC core_findings)\n"}, 1),
        ("a link its row does not name",
         {"disk/CMakeLists.txt": "add_library(core_disk STATIC a.cpp)\n"
                                 "target_link_libraries(core_disk PUBLIC core_hive core_base)\n"}, 1),
        ("a group without its CMakeLists.txt", {"key/CMakeLists.txt": ""}, 1),
    ]
    failed = 0
    for name, extra, expected in cases:
        files = {**good, **extra}
        files = {path: text for path, text in files.items() if not (path.endswith("CMakeLists.txt") and not text)}
        found = problems_in(tree(files))
        if len(found) != expected:
            print(f"self-test {name!r}: expected {expected} problem(s), found {found}")
            failed += 1
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    problems = problems_in(sys.argv[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
