#!/usr/bin/env bash
# What one run of dpid2key.exe costs under Wine, beside two empty console
# programs built the same way: one that imports nothing of its own, and one
# that also opens and closes a registry key, and so loads ADVAPI32 as
# dpid2key.exe must. RUNS runs of each (default 100), taken in turn against
# one persistent wineserver in the Wine tests' prefix, and the median of each.
# Needs the windows preset built and its tests run once (for the prefix).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
build=build/windows
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine)
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

empty="$build/empty.exe"
printf 'int wmain() { return 0; }\n' > "$build/empty.cpp"
x86_64-w64-mingw32-g++-win32 -Os -municode -static -s "$build/empty.cpp" -o "$empty"
registry="$build/empty-registry.exe"
printf '#include <windows.h>\nint wmain() {\n  HKEY key;\n  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_QUERY_VALUE, &key) == 0) RegCloseKey(key);\n  return 0;\n}\n' \
  > "$build/empty-registry.cpp"
x86_64-w64-mingw32-g++-win32 -Os -municode -static -s "$build/empty-registry.cpp" -o "$registry" -ladvapi32

wineserver -p
trap 'wineserver -k' EXIT
python3 - "$loader" "$runs" "$empty" "$registry" "$build/dpid2key.exe" <<'PY'
import statistics, subprocess, sys, time
loader, runs, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def run(program):
    start = time.perf_counter()
    subprocess.run([loader, program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start
for program in programs:
    run(program)  # warm-up
times = {program: [] for program in programs}
for _ in range(runs):
    for program in programs:
        times[program].append(run(program))
base = statistics.median(times[programs[0]])
for program in programs:
    median = statistics.median(times[program])
    print(f"{median * 1000:6.1f} ms median of {runs} runs ({(median / base - 1) * 100:+.1f}%): {program}")
PY
