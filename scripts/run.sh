#!/usr/bin/env bash
# The tool at work on Linux, under Wine. Builds dpid2key.exe and
# dpid2key-offline, gives a Wine prefix of its own (build/windows/run-prefix)
# a sample installation, and shows what the programs say of it:
#   bash scripts/run.sh          dpid2key.exe, dpid2key.exe --all, and
#                                dpid2key-offline --all on a sample hive
#                                that holds the same installation
#   bash scripts/run.sh ARGS...  dpid2key.exe ARGS, in the same prefix
# It installs only what running needs (scripts/setup.sh run): the tests'
# packages are scripts/test.sh's. The sample (tests/offline/make_sample_hive.cpp)
# is a made-up Windows 11 Pro whose DigitalProductId holds the public
# default installation key of its edition: nobody's license. It goes into the
# prefix once, when the prefix is new, so that a value changed there with
# Wine's reg add stays for the runs after it; removing the prefix brings the
# sample back. The hive is written anew on each run. The exit status is the
# programs' own: the first that is not 0, else 0 (the sample's key is public,
# so each says 1: no key that can be the license).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh run >&2
cmake --preset run >/dev/null
cmake --build --preset run >/dev/null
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

# Imported again, the sample would undo what reg add changed since. The mark
# comes after the import, so that an import cut short is done again.
imported="$WINEPREFIX/dpid2key-sample-imported"
if [ ! -f "$imported" ]; then
  build/run/make_sample_hive --reg "$WINEPREFIX/drive_c/dpid2key-sample.reg"
  "${wine[@]}" reg import 'C:\dpid2key-sample.reg' /reg:64 </dev/null >/dev/null 2>&1
  rm -f "$WINEPREFIX/drive_c/dpid2key-sample.reg"
  : >"$imported"
fi
sample=build/run/sample/SOFTWARE
mkdir -p "$(dirname "$sample")"
build/run/make_sample_hive "$sample"

cat >&2 <<'EOF'
dpid2key: this is a sample, not your PC: a Wine prefix whose registry, and a
dpid2key: hive beside it, hold a made-up Windows 11 Pro with the public key of
dpid2key: its edition. On a real PC, run dpid2key.exe from the release's zip
dpid2key: (README: "Windows starts"); for a PC that no longer starts, run
dpid2key: dpid2key-offline from a rescue stick (README: "A rescue stick on the
dpid2key: dead PC").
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
  run "dpid2key-offline --all $sample" build/run/dpid2key-offline --all "$sample"
fi
exit "$status"
