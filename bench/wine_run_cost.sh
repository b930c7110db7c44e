#!/usr/bin/env bash
# What one run of dpid2key.exe costs under Wine, beside an empty console
# program built the same way: both run RUNS times (default 50) against one
# persistent wineserver, in the Wine tests' prefix. Needs the windows preset
# built and its tests run once (for the prefix).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-50}
build=build/windows
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine)
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

empty="$build/empty.exe"
printf 'int wmain() { return 0; }\n' > "$build/empty.cpp"
x86_64-w64-mingw32-g++-win32 -Os -municode -static -s "$build/empty.cpp" -o "$empty"

wineserver -p
trap 'wineserver -k' EXIT
time_runs() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$loader" "$1" >/dev/null 2>&1 </dev/null || true; done
  end=$(date +%s%N)
  echo "$(( (end - start) / runs / 1000 )) us a run: $1"
}
time_runs "$empty" >/dev/null  # warm-up
for exe in "$empty" "$build/dpid2key.exe" "$empty" "$build/dpid2key.exe"; do time_runs "$exe"; done
