#!/usr/bin/env python3
"""Holds core/'s groups to their layers: every include runs down.

  include_rules.py CORE        checks the sources under CORE (the core/ folder)
  include_rules.py --self-test checks the checker on small trees of its own

Each folder of core/ is a group. A source may include its own group's
headers, the groups below it that the table names, the platform's
declarations (platform_api.h) and the system's headers (<...>); nothing else:
no group above it, and nothing of windows/, offline/ or the stand-in.
"""

import os
import re
import sys
import tempfile

# The groups each group may include, besides itself.
MAY_INCLUDE = {
    "base": set(),
    "key": {"base"},
    "hive": {"base"},
    "hive/logs": {"hive", "base"},
    "firmware": {"key", "base"},
    "disk": {"base"},
    "disk/ntfs": {"disk", "base"},
    # The image formats read the disk layer's checksums, GUIDs and ranges;
    # nothing above them reads an image but the offline program.
    "disk/images": {"disk", "base"},
    "findings": {"disk/ntfs", "disk", "firmware", "hive/logs", "hive", "key", "base"},
    "report": {"findings", "firmware", "key", "base"},
}
# Names that are no group's but that a group may include.
PLATFORM = {"platform_api.h"}
GENERATED = {"key": {"known_keys_table.inc"}}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def group_of(relative):
    """The group of a path below core/: the longest group that is a folder of it."""
    folder = os.path.dirname(relative).replace(os.sep, "/")
    best = None
    for group in MAY_INCLUDE:
        if folder == group or folder.startswith(group + "/"):
            if best is None or len(group) > len(best):
                best = group
    return best


def problems_in(core):
    problems = []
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
            for included in INCLUDE.findall(text):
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

    good = {
        "base/buffer.h": '#include "platform_api.h"\n#include <cstddef>\n',
        "hive/hive_reader.h": '#include "base/buffer.h"\n',
        "hive/logs/hive_recovery.h": '#include "hive/hive_reader.h"\n',
        "key/known_keys.cpp": '#include "known_keys_table.inc"\n#include "base/buffer.h"\n',
        "report/report.h": '#include "base/buffer.h"\n',
    }
    cases = [
        ("the rules kept", {}, 0),
        ("base includes a group above it", {"base/utf8.h": '#include "hive/hive_reader.h"\n'}, 1),
        ("the reader includes its logs", {"hive/hive_reader.cpp": '#include "hive/logs/hive_recovery.h"\n'}, 1),
        ("the report includes the reader", {"report/report.cpp": '#include "hive/hive_reader.h"\n'}, 1),
        ("core includes the stand-in", {"base/utf8.cpp": '#include "standin.h"\n'}, 1),
        ("a file in no group", {"loose.h": "\n"}, 1),
        ("a generated file outside its group", {"hive/x.cpp": '#include "known_keys_table.inc"\n'}, 1),
    ]
    failed = 0
    for name, extra, expected in cases:
        found = problems_in(tree({**good, **extra}))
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
