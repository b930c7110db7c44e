#!/usr/bin/env bash
# Installs what dpid2key needs, from Debian's packages:
#   bash scripts/setup.sh      what building and testing every preset needs
#                              (scripts/test.sh)
#   bash scripts/setup.sh run  what running needs alone (scripts/run.sh):
#                              the build tools, mingw-w64 for x64, 64-bit Wine
# As root it installs whatever is missing; otherwise it names what to install.
set -euo pipefail

# What running needs: building dpid2key-offline and dpid2key.exe, and Wine to
# run the one. Installed without Debian's recommended extras, which running
# does without.
run_packages=(
  cmake ninja-build g++ python3                     # the build
  g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64  # dpid2key.exe, x64
  wine64                                            # running it
  util-linux                                        # setarch: Wine without address-space randomization
  libmbedtls-dev                                    # dpid2key-offline's BitLocker layer: AES, XTS, CCM, SHA-256
                                                    # (its static libmbedcrypto.a goes into the program)
  zlib1g-dev libzstd-dev                            # inflating compressed disk images (qcow2, VMDK, E01),
                                                    # static in the offline program
)
# What the tests need besides, one package a line.
test_packages=(
  pkg-config libhivex-dev                          # hivex writes the tests' hives and checks the reader
  libgtest-dev libbenchmark-dev                    # unit tests and the benchmarks
  libhivex-bin                                     # hivexget, beside which the offline benchmark runs
  clang libclang-rt-14-dev                         # the fuzz target
  g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 # the x86 dpid2key.exe
  wine32:i386                                      # running it, as on 64-bit Windows (WoW64)
  file man-db                                      # the release checks: a static binary, the manual page
  ntfs-3g sleuthkit attr                           # the NTFS tests: mkntfs and ntfs-3g make volumes, icat reads them, setfattr
  fdisk qemu-utils dosfstools e2fsprogs            # the disk tests: sfdisk, qemu-img, mkfs.vfat, mkfs.ext4 (mmls from sleuthkit)
  xz-utils                                         # unpacking the BitLocker volumes Windows made
  dislocker libbde-utils cryptsetup-bin            # the readers that judge the BitLocker test volumes
  strace time                                      # the benchmarks: every read the offline program makes, the peak memory
  ewf-tools                                        # the E01 tests: ewfacquire makes the images, ewfexport reads them back
)

case "${1:-}" in
  run) packages=("${run_packages[@]}") recommends=--no-install-recommends ;;
  "") packages=("${run_packages[@]}" "${test_packages[@]}") recommends= ;;
  *) echo "usage: bash scripts/setup.sh [run]" >&2; exit 2 ;;
esac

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
  echo "dpid2key: install them with: sudo apt-get update && sudo apt-get install $recommends ${missing[*]}" >&2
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
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q $recommends "${missing[@]}"
