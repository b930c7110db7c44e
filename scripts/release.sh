#!/usr/bin/env bash
# Builds every release artifact into dist/, from the commit checked out:
#   dpid2key-VERSION-win64.zip                     the Windows program, x64
#   dpid2key-VERSION-win32.zip                     the same for x86
#   dpid2key-offline-VERSION-linux-x86_64.tar.gz   the static offline program
#   dpid2key-offline_VERSION_amd64.deb             the same as a Debian package
#   SHA256SUMS                                     their sums, as sha256sum writes them
# Two clones of one commit give the same bytes, wherever and whenever they
# are built: the time is the commit's (SOURCE_DATE_EPOCH), the programs hold
# no time stamp and no build path, and the archives fix their entries'
# times, order, owners and modes. Check a download by building its commit
# and comparing the sums.
set -euo pipefail
cd "$(dirname "$0")/.."

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export TZ=UTC

for preset in release-windows release-windows-x86 release-linux; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done
# The version is the project's, as CMake read it from project() in
# CMakeLists.txt, and the manual page and the tarball's README carry it
# from there (packaging/).
linux=build/release-linux
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")
if [ -z "$version" ]; then
  echo "release: no project version in $linux/CMakeCache.txt" >&2
  exit 1
fi

rm -rf dist
mkdir dist
pack=(python3 scripts/package_release.py)
"${pack[@]}" zip "dist/dpid2key-$version-win64.zip" build/release-windows/dpid2key.exe README.md LICENSE
"${pack[@]}" zip "dist/dpid2key-$version-win32.zip" build/release-windows-x86/dpid2key.exe README.md LICENSE
"${pack[@]}" tarball "dist/dpid2key-offline-$version-linux-x86_64.tar.gz" "dpid2key-offline-$version" \
  "$linux/dpid2key-offline" "$linux/packaging/dpid2key-offline.1" LICENSE LICENSE-mbedTLS \
  "$linux/packaging/README.offline:README"
# The offline program links Mbed TLS statically: its licence goes beside ours.
"${pack[@]}" deb "dist/dpid2key-offline_${version}_amd64.deb" "$linux/dpid2key-offline" \
  "$linux/packaging/dpid2key-offline.1" LICENSE "$version" LICENSE-mbedTLS
"${pack[@]}" sums dist
cat dist/SHA256SUMS
