// Arbitrary bytes as a BitLocker volume: its header, its metadata's three
// copies and their entries read, its protectors tried with the clear key
// and a startup key (no stretch, so that each input costs little), and,
// when one opens, sectors of its view read. Each copy's CRC-32 is made
// right before the reader sees the bytes, so that the fuzzer reaches the
// entries behind it. The reader never crashes or hangs, never writes to
// what it reads, and reads no more than its header bounds it by: 512
// bytes of header and, for each copy, its 64 bytes of block header and at
// most its 64 KiB area.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/byte_reader.h"
#include "disk/bitlocker/bitlocker_unlock.h"
#include "disk/bitlocker/bitlocker_volume.h"
#include "disk/checksum.h"
#include "fuzz_source.h"

namespace {


// Each copy whose block header says its size gets the CRC-32 that size
// covers, where its validation keeps it.
void MendChecksums(std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 512) return;
  for (const std::size_t at : {std::size_t{176}, std::size_t{440}}) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint64_t copy = Le64(bytes.data() + at + 8 * i);
      if (copy > bytes.size() || bytes.size() - copy < 64) continue;
      const std::uint64_t block = std::uint64_t{Le16(bytes.data() + copy + 8)} * 16;
      if (block > bytes.size() - copy || bytes.size() - copy - block < 8) continue;
      const std::uint32_t crc = Crc32(0, bytes.data() + copy, static_cast<std::size_t>(block));
      for (unsigned b = 0; b < 4; ++b) bytes[copy + block + 4 + b] = static_cast<std::uint8_t>(crc >> (8 * b));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  MendChecksums(bytes);
  const std::vector<std::uint8_t> before = bytes;
  FuzzSource source{bytes.data(), bytes.size()};
  BitLockerVolume volume;
  const BitLockerResult opened = volume.Open(source.Seam());
  Require(source.bytesRead <= 512 + 3 * (64 + BITLOCKER_METADATA_AREA));
  if (opened == BitLockerResult::kOk) {
    Require(volume.ProtectorCount() <= BITLOCKER_PROTECTORS_MAX);
    Require(volume.SectorSize() >= 512 && volume.SectorSize() <= 4096);
    KeySecret startup;
    startup.kind = SecretKind::kStartupKey;
    UnlockAttempt attempt;
    UnlockOutcome outcome = UnlockBitLocker(volume, nullptr, attempt);
    if (outcome != UnlockOutcome::kOpened) outcome = UnlockBitLocker(volume, &startup, attempt);
    Require(attempt.stretches == 0);
    if (outcome == UnlockOutcome::kOpened) {
      const ByteSource view = volume.Source();
      Require(view.size <= bytes.size() && view.alignment == volume.SectorSize());
      std::vector<std::uint8_t> sectors(8 * view.alignment);
      const std::uint64_t readBefore = source.bytesRead;
      for (std::uint64_t at = 0; at < view.size && at < 64 * view.alignment; at += sectors.size()) {
        const std::uint64_t want = view.size - at < sectors.size() ? view.size - at : sectors.size();
        (void)view.Read(at, sectors.data(), want);
      }
      // The view reads no byte below that it does not give.
      Require(source.bytesRead - readBefore <= 64 * std::uint64_t{view.alignment});
    }
  }
  // What the reader was given is as it was.
  Require(bytes == before);
  return 0;
}
