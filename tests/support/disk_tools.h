// Disks for the tests, made with Debian's own tools (sfdisk, qemu-img,
// mkntfs, mkfs.*, losetup) and read back through ByteSources that count
// what they are asked, with sleuthkit's mmls as the independent reader of
// partition tables.
#ifndef DPID2KEY_TESTS_DISK_TOOLS_H
#define DPID2KEY_TESTS_DISK_TOOLS_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/byte_source.h"

// Runs `command` through the shell; its standard output, and whether it
// exited with 0 in `ok`.
std::string Shell(const std::string& command, bool* ok = nullptr);

// Runs `command`; a test failure with its output when it does not exit with 0.
void MustRun(const std::string& command);

// A file read with pread, counting the calls and bytes asked of it, and
// whether any read fell outside the file.
class FileSource {
 public:
  explicit FileSource(const std::filesystem::path& path);
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  ByteSource Source();
  std::uint64_t Reads() const { return reads_; }
  std::uint64_t Bytes() const { return bytes_; }
  void ResetCounts() { reads_ = bytes_ = 0; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t bytes_ = 0;
};

// Bytes in memory as a source, counting as FileSource does.
class MemorySource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ByteSource Source() { return ByteSource{Read, this, bytes_.size()}; }
  std::uint64_t Reads() const { return reads_; }
  std::uint64_t Bytes() const { return bytes_read_; }

 private:
  static std::int64_t Read(void* context, std::uint64_t offset, void* into, std::uint64_t size);
  std::vector<std::uint8_t> bytes_;
  std::uint64_t reads_ = 0;
  std::uint64_t bytes_read_ = 0;
};

// All the bytes of `source`, read in pieces of 1 MiB; empty when a read fails.
std::vector<std::uint8_t> ReadAll(const ByteSource& source, bool* ok);

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// Writes `bytes` into the file at `offset`, keeping the rest.
void Patch(const std::filesystem::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
std::string Sha256(const std::filesystem::path& path);

// A partition as mmls lists it, in bytes.
struct ListedPartition {
  std::uint64_t offset;
  std::uint64_t length;
  bool operator==(const ListedPartition& other) const { return offset == other.offset && length == other.length; }
  bool operator<(const ListedPartition& other) const { return offset < other.offset; }
};

// The partitions (not the extended containers, the tables or unallocated
// space) that mmls finds on the disk at `path` of `sectorSize` sectors.
std::vector<ListedPartition> MmlsPartitions(const std::filesystem::path& path, std::uint32_t sectorSize);

// A loop device over a file, with the logical sector size asked, read-only
// unless `writable`, detached when it goes; empty Name() where the machine
// gives none (not root).
class LoopDevice {
 public:
  LoopDevice(const std::filesystem::path& file, std::uint32_t sectorSize, bool writable = false);
  ~LoopDevice();
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// A temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

#endif
