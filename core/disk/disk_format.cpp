// Which container a disk image is, from its first and last bytes alone.
#include "disk/disk_format.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/text_writer.h"

namespace {

bool Starts(const std::uint8_t* bytes, std::size_t size, const char* signature, std::size_t length) {
  return size >= length && std::memcmp(bytes, signature, length) == 0;
}

// Whether the text at `head` is a VMDK descriptor's start: blank lines and
// "#" comments, then a "version=" line (as QEMU tells one, which reads it
// the same way).
bool VmdkDescriptor(const std::uint8_t* head, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    while (at < size && (head[at] == ' ' || head[at] == '\t' || head[at] == '\r' || head[at] == '\n')) ++at;
    if (at < size && head[at] == '#') {
      while (at < size && head[at] != '\n') ++at;
      continue;
    }
    return Starts(head + at, size - at, "version=", 8) || Starts(head + at, size - at, "version =", 9);
  }
  return false;
}

// The words of each format, in DiskFormat's order.
constexpr char kWords[] =
    "a raw disk image\0"
    "a VHD disk image\0"
    "a VHDX disk image\0"
    "a qcow2 image\0"
    "a VMDK image\0"
    "an E01 image (EnCase)\0"
    "a VDI image";
static_assert(TextCount(kWords) == static_cast<unsigned>(DiskFormat::kVdi) + 1,
              "one text for each DiskFormat, in its order, kVdi the last");

}  // namespace

bool LooksLikeBootSector(const std::uint8_t* sector) noexcept { return sector[510] == 0x55 && sector[511] == 0xAA; }

DiskFormat RecogniseDiskFormat(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* tail,
                               std::size_t tailSize) noexcept {
  if (Starts(head, headSize, "vhdxfile", 8)) return DiskFormat::kVhdx;
  if (tailSize >= 512 && std::memcmp(tail + tailSize - 512, "conectix", 8) == 0) return DiskFormat::kVhd;
  if (Starts(head, headSize, "conectix", 8)) return DiskFormat::kVhd;  // a dynamic VHD's copy of its footer
  if (Starts(head, headSize, "QFI\xfb", 4)) return DiskFormat::kQcow2;
  if (Starts(head, headSize, "KDMV", 4) || Starts(head, headSize, "COWD", 4) ||
      (headSize >= 8 && Le64(head) == 0xCAFEBABE) || VmdkDescriptor(head, headSize)) {
    return DiskFormat::kVmdk;
  }
  // EWF's segments, and its second format (Ex01) and logical evidence
  // files (L01), which the reader names.
  if (Starts(head, headSize, "EVF\x09\x0d\x0a\xff\x00", 8) || Starts(head, headSize, "EVF2\x0d\x0a\x81\x00", 8) ||
      Starts(head, headSize, "LVF", 3)) {
    return DiskFormat::kE01;
  }
  if (headSize >= 68 && Le32(head + 64) == 0xBEDA107F) return DiskFormat::kVdi;
  return DiskFormat::kRaw;
}

const char* DiskFormatWords(DiskFormat format) noexcept {
  return ListedText(kWords, static_cast<unsigned>(format), static_cast<unsigned>(DiskFormat::kVdi));
}
