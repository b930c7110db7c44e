// The MSDM table's fields and checks, and the words of each result.
#include "firmware/msdm.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/text_writer.h"

namespace {

constexpr std::uint32_t kSignature = 0x4D44534D;  // "MSDM", little-endian
constexpr std::uint64_t kHeaderSize = 36;
constexpr std::uint64_t kLengthAt = 4;
constexpr std::uint64_t kOemIdAt = 10;
constexpr std::uint64_t kOemIdSize = 6;
constexpr std::uint64_t kDataTypeAt = 44;
constexpr std::uint64_t kDataLengthAt = 52;
constexpr std::uint64_t kDataAt = 56;
constexpr std::uint32_t kProductKeyType = 1;
constexpr std::uint32_t kKeyLength = KEY_TEXT_SIZE - 1;

void CopyOemId(const ByteReader& table, MsdmKey& parsed) {
  const std::uint8_t* id = table.Bytes(kOemIdAt, kOemIdSize);
  if (id == nullptr) return;
  std::size_t length = 0;
  while (length < kOemIdSize && id[length] != 0) ++length;
  while (length > 0 && id[length - 1] == ' ') --length;
  std::memcpy(parsed.oemId, id, length);
  parsed.oemId[length] = 0;
}

bool ChecksumAddsUp(const ByteReader& table) {
  const std::uint8_t* bytes = table.Bytes(0, table.Size());
  std::uint8_t sum = 0;
  for (std::uint64_t i = 0; i < table.Size(); ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return sum == 0;
}

// The words of every result in their order, each ended by a zero.
constexpr char kWords[] =
    "the key table (MSDM) is too short to hold a key\0"                // kTooShort
    "\0"                                                               // kKey
    "the table is not a key table (MSDM)\0"                            // kNotMsdm
    "the key table's length field claims more bytes than were read\0"  // kLengthBeyondRead
    "the key table (MSDM) holds no product key\0"                      // kNoProductKey
    "the key table's text is not a product key";                       // kNotAKey
static_assert(TextCount(kWords) == static_cast<unsigned>(MsdmResult::kNotAKey) + 1,
              "one text for each MsdmResult, in its order, kNotAKey the last");

}  // namespace

MsdmKey ParseMsdm(const std::uint8_t* bytes, std::uint64_t size) noexcept {
  MsdmKey parsed{};
  const ByteReader read(bytes, size);
  std::uint32_t signature = 0;
  if (!read.U32(0, signature)) return parsed;
  if (signature != kSignature) {
    parsed.result = MsdmResult::kNotMsdm;
    return parsed;
  }
  std::uint32_t length = 0;
  if (!read.Holds(0, kHeaderSize) || !read.U32(kLengthAt, length)) return parsed;
  if (length > size) {
    parsed.result = MsdmResult::kLengthBeyondRead;
    return parsed;
  }

  // From here on only the table's own bytes count.
  const ByteReader table = read.Window(0, length);
  CopyOemId(table, parsed);
  FieldCursor fields(table);
  const std::uint32_t dataType = fields.U32(kDataTypeAt);
  const std::uint32_t dataLength = fields.U32(kDataLengthAt);
  if (!fields.Ok()) return parsed;
  if (dataType != kProductKeyType || dataLength != kKeyLength) {
    parsed.result = MsdmResult::kNoProductKey;
    return parsed;
  }
  const std::uint8_t* text = table.Bytes(kDataAt, kKeyLength);
  if (text == nullptr) return parsed;
  if (!IsProductKeyText(reinterpret_cast<const char*>(text), kKeyLength)) {
    parsed.result = MsdmResult::kNotAKey;
    return parsed;
  }
  std::memcpy(parsed.key, text, kKeyLength);
  parsed.key[kKeyLength] = 0;
  parsed.checksumWrong = !ChecksumAddsUp(table);
  parsed.result = MsdmResult::kKey;
  return parsed;
}

const char* DescribeMsdm(MsdmResult result) noexcept {
  return ListedText(kWords, static_cast<unsigned>(result), static_cast<unsigned>(MsdmResult::kNotAKey));
}
