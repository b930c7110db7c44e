// What the layers share: their words, and the parent's blocks.
#include "disk/images/image_layer.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/utf8.h"

// Gives the format layers their common parts: comparing identities, keeping words for the user,
// reading a parent's blocks and converting recorded names. Fail writes the open's reason, while
// Damage writes the first fault a read finds to a buffer of its own. ReadParent serves the blocks
// a child lacks.
bool ImageIdentity::operator==(const ImageIdentity& other) const noexcept {
  return kind == other.kind && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

DiskImageResult ImageLayer::Fail(DiskImageResult result, const char* what) noexcept {
  Reason() << what;
  return result;
}

bool ImageLayer::Damage(const char* what) noexcept {
  if (words_.damage != nullptr && words_.damage[0] == 0) TextWriter(words_.damage, DISK_REASON_SIZE) << what;
  return false;
}

bool ImageLayer::ReadParent(std::uint64_t offset, std::uint8_t* into, std::uint64_t size) noexcept {
  std::uint64_t from = 0;
  if (parentDisk_.read != nullptr && offset < parentDisk_.size) {
    // With a parent of 1,000 bytes, 200 asked for at 900 read 100 and zero the other 100;
    // subtracting keeps offset + size from overflowing.
    from = parentDisk_.size - offset < size ? parentDisk_.size - offset : size;
    if (!ReadWhole(parentDisk_, offset, into, from)) return false;
  }
  std::memset(into + from, 0, size - from);
  return true;
}

void AppendUtf16Bytes(TextWriter& out, const std::uint8_t* bytes, std::size_t units, bool bigEndian) noexcept {
  auto unit = [&](std::size_t i) -> std::uint16_t { return bigEndian ? Be16(bytes + 2 * i) : Le16(bytes + 2 * i); };
  for (std::size_t i = 0; i < units && unit(i) != 0; ++i) {
    bool paired = false;
    const std::uint32_t c = DecodeUtf16(unit(i), i + 1 < units ? unit(i + 1) : 0, paired);
    // A surrogate pair took two units, so the second is skipped.
    if (paired) ++i;
    char encoded[4];
    out.Append(encoded, EncodeUtf8(c, encoded));
  }
}

bool BesideName(const char* recorded, char (&name)[IMAGE_NAME_SIZE]) noexcept {
  const bool drive =
      ((recorded[0] >= 'A' && recorded[0] <= 'Z') || (recorded[0] >= 'a' && recorded[0] <= 'z')) && recorded[1] == ':';
  const bool absolute = recorded[0] == '/' || recorded[0] == '\\' || drive;
  const char* from = recorded;
  if (absolute) {
    // Both C:\vm\base.vhd and C:base.vhd give base.vhd, as a drive's colon also ends the folder
    // part.
    for (const char* c = recorded; *c != 0; ++c) {
      if (*c == '/' || *c == '\\' || (c == recorded + 1 && drive)) from = c + 1;
    }
  }
  // "./" says nothing beside the image.
  while ((from[0] == '.' && (from[1] == '/' || from[1] == '\\'))) from += 2;
  std::size_t length = 0;
  for (const char* c = from; *c != 0 && length + 1 < IMAGE_NAME_SIZE; ++c) name[length++] = *c == '\\' ? '/' : *c;
  name[length] = 0;
  return length != 0;
}
