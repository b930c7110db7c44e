#!/usr/bin/env bash
# The whole test run, from a fresh clone: set-up, then every preset's build
# and tests, the build of run.sh's preset, then the release, built twice from
# the commit and compared.
# Any failure stops it with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
for preset in native asan fuzz windows windows-x86; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$(nproc)"
done
# What run.sh builds, without the tests' packages: it must keep building so.
echo "== run"
cmake --preset run
cmake --build --preset run
echo "== release"
python3 tests/release/check_artifacts.py reproducible
