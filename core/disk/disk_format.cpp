// Which container a disk image is, from its first and last bytes alone:
// apart from the reader, so that dpid2key.exe, which only names what it is
// given, links this and nothing more.
#include <cstring>

#include "base/byte_reader.h"
#include "base/text_writer.h"
#include "disk/disk_image.h"

namespace {

bool Starts(const std::uint8_t* bytes, std::size_t size, const char* signature, std::size_t length) {
  return size >= length && std::memcmp(bytes, signature, length) == 0;
}

}  // namespace

bool LooksLikeBootSector(const std::uint8_t* sector) noexcept { return sector[510] == 0x55 && sector[511] == 0xAA; }

DiskFormat RecogniseDiskFormat(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* tail,
                               std::size_t tailSize) noexcept {
  if (Starts(head, headSize, "vhdxfile", 8)) return DiskFormat::kVhdx;
  if (tailSize >= 512 && std::memcmp(tail + tailSize - 512, "conectix", 8) == 0) return DiskFormat::kVhd;
  if (Starts(head, headSize, "conectix", 8)) return DiskFormat::kVhd;  // a dynamic VHD's copy of its footer
  if (Starts(head, headSize, "QFI\xfb", 4)) return DiskFormat::kQcow2;
  if (Starts(head, headSize, "KDMV", 4) || Starts(head, headSize, "COWD", 4) ||
      Starts(head, headSize, "# Disk DescriptorFile", 21)) {
    return DiskFormat::kVmdk;
  }
  if (Starts(head, headSize, "EVF\x09\x0d\x0a\xff\x00", 8)) return DiskFormat::kE01;
  if (headSize >= 68 && Le32(head + 64) == 0xBEDA107F) return DiskFormat::kVdi;
  return DiskFormat::kRaw;
}

const char* DiskFormatWords(DiskFormat format) noexcept {
  return ListedText(
      "a raw disk image\0a VHD disk image\0a VHDX disk image\0a qcow2 image\0a VMDK image\0an E01 image "
      "(EnCase)\0a VDI image\0",
      static_cast<unsigned>(format), 6);
}
