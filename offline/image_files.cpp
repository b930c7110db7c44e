// Files opened beside one another, once each, read through one cache.
#include "image_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text_writer.h"

namespace {

// Where each file lies in the one range the cache reads: far enough apart
// for a file of any size an image may have (VHDX's 64 TiB and more).
constexpr int kPlaceBits = 52;
constexpr std::uint64_t kBlock = 512;

// The folder of `path`, with its "/" ("" for a path without one).
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The regular files of `folder` ("" for the current one), sorted, each as
// `prefix` and its name.
void ListFolder(const std::string& folder, const char* prefix, std::vector<std::string>& names) {
  DIR* directory = opendir(folder.empty() ? "." : folder.c_str());
  if (directory == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* entry = readdir(directory)) {
    struct stat status;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (stat((folder + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) found.push_back(prefix + name);
    if (found.size() > IMAGE_MOST_LISTED) break;
  }
  closedir(directory);
  std::sort(found.begin(), found.end());
  names.insert(names.end(), found.begin(), found.end());
}

}  // namespace

PosixImageFiles::PosixImageFiles(const char* path, const PosixFile& first) : firstPath_(path), first_(first) {}

ImageFiles PosixImageFiles::Seam() { return ImageFiles{Open, List, Path, this}; }

std::uint64_t PosixImageFiles::Reads() const {
  std::uint64_t reads = 0;
  for (const auto& each : files_) reads += each->file.Reads();
  return reads;
}

std::uint64_t PosixImageFiles::BytesRead() const {
  std::uint64_t bytes = 0;
  for (const auto& each : files_) bytes += each->file.BytesRead();
  return bytes;
}

std::string PosixImageFiles::Beside(std::uint32_t beside, const char* name) const {
  const std::string& of = beside == 0 ? firstPath_ : files_[beside - 1]->path;
  return FolderOf(of) + name;
}

std::int64_t PosixImageFiles::ReadAll(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  PosixImageFiles& set = *static_cast<PosixImageFiles*>(context);
  const std::uint64_t index = offset >> kPlaceBits;
  const std::uint64_t at = offset & ((std::uint64_t{1} << kPlaceBits) - 1);
  if (index == 0 || index > set.files_.size()) return -1;
  File& file = *set.files_[index - 1];
  const ByteSource source = file.file.Source();
  // The file's last block, padded with zeros.
  const std::uint64_t padded = (source.size + kBlock - 1) / kBlock * kBlock;
  if (at >= padded) return 0;
  if (size > padded - at) size = padded - at;
  std::uint64_t real = at < source.size ? source.size - at : 0;
  if (real > size) real = size;
  if (real != 0 && !ReadWhole(source, at, into, real)) return -1;
  std::memset(static_cast<std::uint8_t*>(into) + real, 0, size - real);
  return static_cast<std::int64_t>(size);
}

ImageFileResult PosixImageFiles::Open(void* context, std::uint32_t beside, const char* name, ImageFile& opened) {
  PosixImageFiles& set = *static_cast<PosixImageFiles*>(context);
  opened = ImageFile{};
  if (beside > set.files_.size()) return ImageFileResult::kMissing;
  const std::string path = set.Beside(beside, name);
  TextWriter where(opened.path, sizeof opened.path);
  AppendShortened(where, path.c_str(), sizeof opened.path - 1);
  if (set.files_.size() + 1 >= IMAGE_MOST_FILES) return ImageFileResult::kTooMany;
  auto file = std::make_unique<File>();
  file->path = path;
  const int error = file->file.Open(path.c_str(), false);
  if (error == ENOENT || error == ENOTDIR) return ImageFileResult::kMissing;
  if (error == EISDIR || error == ESPIPE) return ImageFileResult::kNotAFile;
  if (error == ENOMEM) return ImageFileResult::kNoMemory;
  if (error != 0) return ImageFileResult::kCannotOpen;
  const struct stat& status = file->file.Status();
  auto same = [&status](const struct stat& other) {
    return other.st_dev == status.st_dev && other.st_ino == status.st_ino;
  };
  if (same(set.first_.Status())) return ImageFileResult::kTwice;
  for (const auto& each : set.files_) {
    if (same(each->file.Status())) return ImageFileResult::kTwice;
  }
  if (!set.cacheOpen_) {
    set.all_ = ByteSource{ReadAll, &set, ~std::uint64_t{0} / 2 / kBlock * kBlock};
    if (!set.cache_.Open(set.all_, kBlock)) return ImageFileResult::kNoMemory;
    set.cacheOpen_ = true;
  }
  set.files_.push_back(std::move(file));
  File& added = *set.files_.back();
  added.range =
      SourceRange(set.cache_.Source(), std::uint64_t{set.files_.size()} << kPlaceBits, added.file.Source().size);
  opened.source = added.range.Source();
  opened.id = static_cast<std::uint32_t>(set.files_.size());
  return ImageFileResult::kOpened;
}

bool PosixImageFiles::List(void* context, std::uint32_t beside, std::uint32_t index, char* name, std::size_t room) {
  PosixImageFiles& set = *static_cast<PosixImageFiles*>(context);
  if (beside > set.files_.size()) return false;
  if (set.listed_ != beside) {
    set.names_.clear();
    const std::string folder = FolderOf(beside == 0 ? set.firstPath_ : set.files_[beside - 1]->path);
    ListFolder(folder, "", set.names_);
    ListFolder(folder + "../", "../", set.names_);
    if (set.names_.size() > IMAGE_MOST_LISTED) set.names_.resize(IMAGE_MOST_LISTED);
    set.listed_ = beside;
  }
  if (index >= set.names_.size() || set.names_[index].size() >= room) return false;
  std::memcpy(name, set.names_[index].c_str(), set.names_[index].size() + 1);
  return true;
}

const char* PosixImageFiles::Path(void* context, std::uint32_t id) {
  const PosixImageFiles& set = *static_cast<const PosixImageFiles*>(context);
  if (id == 0) return set.firstPath_.c_str();
  return id <= set.files_.size() ? set.files_[id - 1]->path.c_str() : "";
}
