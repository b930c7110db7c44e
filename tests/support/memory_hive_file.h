// MemoryHiveFile: bytes in memory behind the hive reader's seam, for the
// tests and the fuzz targets. It counts the reads and the bytes they asked
// for, and can be told to fail, so that a test can see what a read cost and
// drive the read-error paths.
#ifndef DPID2KEY_TESTS_MEMORY_HIVE_FILE_H
#define DPID2KEY_TESTS_MEMORY_HIVE_FILE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "hive/hive_reader.h"

class MemoryHiveFile {
 public:
  // The bytes are not copied: they must outlive the file.
  MemoryHiveFile(const std::uint8_t* bytes, std::size_t size) noexcept : bytes_(bytes), size_(size) {}
  explicit MemoryHiveFile(const std::vector<std::uint8_t>& bytes) noexcept
      : MemoryHiveFile(bytes.data(), bytes.size()) {}

  // The seam; valid while this object lives.
  ByteSource Seam() noexcept { return ByteSource{Read, this, size_}; }

  // Every read from the `reads`-th on (0: the first) fails, as a disk
  // that stops answering does.
  void FailFrom(int reads) noexcept { failFrom_ = reads; }

  int Reads() const noexcept { return reads_; }
  std::uint64_t BytesRead() const noexcept { return bytesRead_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
    MemoryHiveFile& file = *static_cast<MemoryHiveFile*>(context);
    if (file.failFrom_ >= 0 && file.reads_ >= file.failFrom_) return -1;
    ++file.reads_;
    if (offset >= file.size_) return 0;
    const std::uint64_t got = size < file.size_ - offset ? size : file.size_ - offset;
    std::memcpy(into, file.bytes_ + offset, static_cast<std::size_t>(got));
    file.bytesRead_ += got;
    return static_cast<std::int64_t>(got);
  }

  const std::uint8_t* bytes_;
  std::size_t size_;
  int failFrom_ = -1;
  int reads_ = 0;
  std::uint64_t bytesRead_ = 0;
};

#endif
