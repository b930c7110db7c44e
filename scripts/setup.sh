#!/usr/bin/env bash
# Installs what building and testing dpid2key needs, from Debian's packages.
# As root it installs whatever is missing; otherwise it names what to install.
set -euo pipefail

packages=(
  cmake ninja-build g++ python3 pkg-config # the build
  libhivex-dev                             # the tests: hivex writes their hives and checks the reader
  libgtest-dev libbenchmark-dev            # unit tests and the benchmark
  libhivex-bin                             # hivexget, beside which the offline benchmark runs
  clang libclang-rt-14-dev                 # the fuzz target
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64  # the Windows program
  wine64                                   # running it in the tests
  util-linux                               # setarch: the Wine runs without address-space randomization
  file man-db                              # the release checks: a static binary, the manual page
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "dpid2key: missing packages: ${missing[*]}" >&2
  echo "dpid2key: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "dpid2key: installing ${missing[*]}"
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
