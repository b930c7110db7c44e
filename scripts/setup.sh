#!/usr/bin/env bash
# Installs what building and testing dpid2key needs, from Debian's packages.
# As root it installs whatever is missing; otherwise it names what to install.
set -euo pipefail

packages=(
  cmake ninja-build g++ python3 pkg-config # the build
  zlib1g-dev libzstd-dev                   # inflating compressed disk images (qcow2, VMDK, E01), static in the offline program
  libhivex-dev                             # the tests: hivex writes their hives and checks the reader
  libgtest-dev libbenchmark-dev            # unit tests and the benchmark
  libhivex-bin                             # hivexget, beside which the offline benchmark runs
  clang libclang-rt-14-dev                 # the fuzz target
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64  # the Windows program, x64
  g++-mingw-w64-i686-win32 binutils-mingw-w64-i686  # and x86
  wine64                                   # running it in the tests
  wine32:i386                              # and the x86 program, as on 64-bit Windows (WoW64)
  util-linux                               # setarch: the Wine runs without address-space randomization
  file man-db                              # the release checks: a static binary, the manual page
  ntfs-3g sleuthkit attr                   # the NTFS tests: mkntfs and ntfs-3g make volumes, icat reads them, setfattr
  fdisk qemu-utils dosfstools e2fsprogs    # the disk tests: sfdisk, qemu-img, mkfs.vfat, mkfs.ext4 (mmls from sleuthkit)
  ewf-tools                                # the E01 tests: ewfacquire makes the images, ewfexport reads them back
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# wine32 is a package of the i386 architecture, which dpkg must know of
# before apt can find it.
need_i386=false
for package in "${missing[@]}"; do
  [[ $package == *:i386 ]] && need_i386=true
done
has_i386=false
dpkg --print-foreign-architectures | grep -qx i386 && has_i386=true

if [ "$(id -u)" -ne 0 ]; then
  echo "dpid2key: missing packages: ${missing[*]}" >&2
  if $need_i386 && ! $has_i386; then
    echo "dpid2key: add the i386 architecture first: sudo dpkg --add-architecture i386" >&2
  fi
  echo "dpid2key: install them with: sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
# Others may be running apt on this machine: wait for their lock rather
# than fail on it.
wait_for_dpkg() {
  while fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock >/dev/null 2>&1; do sleep 5; done
}
if $need_i386 && ! $has_i386; then
  echo "dpid2key: adding the i386 architecture, for wine32"
  dpkg --add-architecture i386
fi
echo "dpid2key: installing ${missing[*]}"
wait_for_dpkg
apt-get -o DPkg::Lock::Timeout=600 update -q
# wine32 brings i386 libraries whose amd64 twins must be the same version:
# apt upgrades those as part of the install.
wait_for_dpkg
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q "${missing[@]}"
