// The tools behind the disk tests.
#include "disk_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

std::string Shell(const std::string& command, bool* ok) {
  std::string output;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (ok != nullptr) *ok = false;
    return output;
  }
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = pclose(pipe);
  if (ok != nullptr) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

void MustRun(const std::string& command) {
  bool ok = false;
  const std::string output = Shell(command + " 2>&1", &ok);
  ASSERT_TRUE(ok) << command << ":\n" << output;
}

FileSource::FileSource(const std::filesystem::path& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd_ >= 0 && fstat(fd_, &status) == 0) size_ = static_cast<std::uint64_t>(status.st_size);
}

FileSource::~FileSource() {
  if (fd_ >= 0) close(fd_);
}

ByteSource FileSource::Source() { return ByteSource{Read, this, size_}; }

std::int64_t FileSource::Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  FileSource& file = *static_cast<FileSource*>(context);
  ++file.reads_;
  file.bytes_ += size;
  EXPECT_LE(offset + size, file.size_) << "a read beyond the file's end";
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got =
        pread(file.fd_, static_cast<char*>(into) + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t MemorySource::Read(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  MemorySource& memory = *static_cast<MemorySource*>(context);
  ++memory.reads_;
  memory.bytes_read_ += size;
  if (offset >= memory.bytes_.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(size, memory.bytes_.size() - offset);
  std::copy_n(memory.bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, static_cast<std::uint8_t*>(into));
  return static_cast<std::int64_t>(n);
}

std::vector<std::uint8_t> ReadAll(const ByteSource& source, bool* ok) {
  std::vector<std::uint8_t> bytes(source.size);
  *ok = true;
  for (std::uint64_t at = 0; at < source.size; at += 1 << 20) {
    const std::uint64_t n = std::min<std::uint64_t>(1 << 20, source.size - at);
    if (source.read(source.context, at, bytes.data() + at, n) != static_cast<std::int64_t>(n)) {
      *ok = false;
      return {};
    }
  }
  return bytes;
}

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Patch(const std::filesystem::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Sha256(const std::filesystem::path& path) {
  const std::string line = Shell("sha256sum '" + path.string() + "'");
  return line.substr(0, line.find(' '));
}

std::vector<ListedPartition> MmlsPartitions(const std::filesystem::path& path, std::uint32_t sectorSize) {
  bool ok = false;
  const std::string listing = Shell("mmls -b " + std::to_string(sectorSize) + " '" + path.string() + "'", &ok);
  EXPECT_TRUE(ok) << "mmls could not read " << path;
  std::vector<ListedPartition> partitions;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, slot;
    std::uint64_t start = 0, end = 0, length = 0;
    if (!(fields >> index >> slot >> start >> end >> length)) continue;
    if (index.empty() || index.back() != ':' || slot == "Meta" || slot.find("---") == 0) continue;
    partitions.push_back({start * sectorSize, length * sectorSize});
  }
  return partitions;
}

LoopDevice::LoopDevice(const std::filesystem::path& file, std::uint32_t sectorSize, bool writable) {
  if (geteuid() != 0) return;
  bool ok = false;
  std::string name = Shell("losetup --find --show " + std::string(writable ? "" : "--read-only ") + "--sector-size " +
                               std::to_string(sectorSize) + " '" + file.string() + "' 2>/dev/null",
                           &ok);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  if (ok) name_ = name;
}

LoopDevice::~LoopDevice() {
  if (!name_.empty()) Shell("losetup -d " + name_);
}

TempFolder::TempFolder() {
  char pattern[] = "/tmp/dpid2key-disk-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}
