#!/usr/bin/env bash
# The tool at work on Linux, under Wine. Builds dpid2key.exe and
# dpid2key-offline, gives a Wine prefix of its own (build/windows/run-prefix)
# a sample installation, and shows what the programs say of it:
#   bash scripts/run.sh          dpid2key.exe, dpid2key.exe --all, and
#                                dpid2key-offline --all on a sample hive
#                                that holds the same installation
#   bash scripts/run.sh ARGS...  dpid2key.exe ARGS, in the same prefix
# The sample is a made-up Windows 11 Pro whose DigitalProductId holds the
# public default installation key of its edition: nobody's license. It goes
# into the prefix once, when the prefix is new, so that a value changed there
# with Wine's reg add stays for the runs after it; removing the prefix brings
# the sample back. The hive is written anew on each run. The exit status is
# the programs' own: the first that is not 0, else 0.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >&2
cmake --preset native >/dev/null
cmake --build --preset native --target dpid2key-offline make_test_hive >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target dpid2key >/dev/null

loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine)
# Debian's wine64 has no preloader: with the address space randomized, its
# loader's heap now and then covers the page where Wine maps its shared user
# data, and the program ends at once with status 1 and no word. Without
# randomization the heap stays beside the loader (tests/product/wine_e2e.py).
wine=("$loader")
if command -v setarch >/dev/null; then wine=(setarch -R "$loader"); fi
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=$(command -v wineserver)
export WINEPREFIX="$PWD/build/windows/run-prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "dpid2key: making a Wine prefix in $WINEPREFIX (once, about ten seconds)" >&2
  "${wine[@]}" wineboot -i </dev/null >/dev/null 2>&1
fi
# One server for the runs below, gone a few seconds after the last.
"$server" -p5 </dev/null >/dev/null 2>&1 || true

# The sample installation: Windows 11 keeps the ProductName of Windows 10.
key=VK7JG-NPHTM-C97JM-9MPGT-3V66T  # the public default installation key of Windows 11 Pro
value=$(python3 -c 'import sys; sys.path.insert(0, "tests/support")
from key_field import PID, product_id
print(product_id(sys.argv[1], pid=PID).hex())' "$key")
facts=(--sz ProductName "Windows 10 Pro" --sz EditionID Professional --sz DisplayVersion 23H2 --current-build 22631
       --dword UBR 2861 --dword InstallDate 1696161600)

# Imported again, the sample would undo what reg add changed since. The mark
# comes after the import, so that an import cut short is done again.
imported="$WINEPREFIX/dpid2key-sample-imported"
if [ ! -f "$imported" ]; then
  python3 - "$WINEPREFIX/drive_c/dpid2key-sample.reg" "$value" <<'PY'
import sys
path, value = sys.argv[1], bytes.fromhex(sys.argv[2])
lines = ["Windows Registry Editor Version 5.00", "",
         r"[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion]",
         '"DigitalProductId"=hex:' + ",".join(f"{b:02x}" for b in value),
         '"ProductName"="Windows 10 Pro"', '"EditionID"="Professional"', '"DisplayVersion"="23H2"',
         '"CurrentBuild"="22631"', '"UBR"=dword:00000b2d', '"InstallDate"=dword:65195f40']
with open(path, "w", encoding="utf-16") as f:
    f.write("\r\n".join(lines) + "\r\n")
PY
  "${wine[@]}" reg import 'C:\dpid2key-sample.reg' /reg:64 </dev/null >/dev/null 2>&1
  rm -f "$WINEPREFIX/drive_c/dpid2key-sample.reg"
  : >"$imported"
fi
sample=build/native/run-sample/SOFTWARE
mkdir -p "$(dirname "$sample")"
build/native/make_test_hive "$sample" --value 3 "$value" "${facts[@]}"

cat >&2 <<'EOF'
dpid2key: this is a sample, not your PC: a Wine prefix whose registry, and a
dpid2key: hive beside it, hold a made-up Windows 11 Pro with the public key of
dpid2key: its edition. On a real PC, run dpid2key.exe from the release's zip
dpid2key: (README: "On Windows"); for the disk of a PC that no longer starts,
dpid2key: dpid2key.exe PATH or dpid2key-offline PATH (README: "When Windows no
dpid2key: longer starts").
EOF

# Each run after the line that names it; the first status that is not 0 is
# the script's.
status=0
run() {
  echo "\$ $1" >&2
  shift
  local code=0
  "$@" </dev/null || code=$?
  [ "$status" -ne 0 ] || status=$code
}
if [ $# -gt 0 ]; then
  run "dpid2key.exe $*" "${wine[@]}" build/windows/dpid2key.exe "$@"
else
  run "dpid2key.exe" "${wine[@]}" build/windows/dpid2key.exe
  run "dpid2key.exe --all" "${wine[@]}" build/windows/dpid2key.exe --all
  run "dpid2key-offline --all $sample" build/native/dpid2key-offline --all "$sample"
fi
exit "$status"
