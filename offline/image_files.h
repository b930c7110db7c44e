// PosixImageFiles: the offline program's side of the seam for an image's
// other files (core/disk/images/image_files.h): a VMDK's extents, an E01's
// segments, a child image's parents, opened by name beside the file that
// names them, each with PosixFile, read-only and never twice.
//
// The files after the first are read through one BlockCache of 512-byte
// blocks over all of them (each at its own place in one large range, its
// last block padded with zeros, which no read of it reaches): the one cache
// of recently read blocks below every layer of the chain, whatever the
// number of its files. A file is told from those opened already by its
// device and inode; a set holds at most IMAGE_MOST_FILES files, the first
// among them, and no file is closed before the set goes.
#ifndef DPID2KEY_OFFLINE_IMAGE_FILES_H
#define DPID2KEY_OFFLINE_IMAGE_FILES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/block_cache.h"
#include "disk/images/image_files.h"
#include "disk/source_range.h"
#include "posix_file.h"

class PosixImageFiles {
 public:
  // A set whose file 0 is `first`, opened already from `path`; both must
  // outlive the set.
  PosixImageFiles(const char* path, const PosixFile& first);
  PosixImageFiles(const PosixImageFiles&) = delete;
  PosixImageFiles& operator=(const PosixImageFiles&) = delete;

  // The seam; valid while this set lives.
  ImageFiles Seam();

  // The files opened besides the first, and the reads made of them and the
  // bytes those asked for.
  std::size_t Opened() const { return files_.size(); }
  std::uint64_t Reads() const;
  std::uint64_t BytesRead() const;

 private:
  struct File {
    std::string path;
    PosixFile file;
    SourceRange range;  // its bytes in the cache's range
  };

  static ImageFileResult Open(void* context, std::uint32_t beside, const char* name, ImageFile& file);
  static bool List(void* context, std::uint32_t beside, std::uint32_t index, char* name, std::size_t room);
  static const char* Path(void* context, std::uint32_t id);
  static std::int64_t ReadAll(void* context, std::uint64_t offset, void* into, std::uint64_t size);
  // The path of the file named `name` beside file `beside`.
  std::string Beside(std::uint32_t beside, const char* name) const;

  std::string firstPath_;
  const PosixFile& first_;
  std::vector<std::unique_ptr<File>> files_;  // files 1, 2, ...
  ByteSource all_;                            // every file after the first, each at its own place
  BlockCache cache_;                          // of `all_`, opened with the second file
  bool cacheOpen_ = false;
  // The last folder listed, for List's calls one name at a time.
  std::uint32_t listed_ = 0xFFFFFFFF;
  std::vector<std::string> names_;
};

#endif
