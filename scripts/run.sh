#!/usr/bin/env bash
# Builds dpid2key.exe and runs it under Wine, in a Wine prefix of its own
# (build/windows/run-prefix), with the arguments given here.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >&2
cmake --preset windows >/dev/null
cmake --build --preset windows >/dev/null

loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine)
export WINEPREFIX="$PWD/build/windows/run-prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "dpid2key: making a Wine prefix in $WINEPREFIX (once, about ten seconds)" >&2
  "$loader" wineboot -i </dev/null >/dev/null 2>&1
fi
exec "$loader" build/windows/dpid2key.exe "$@" </dev/null
