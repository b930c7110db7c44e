// ImageFiles: the platform's seam for the files of an image beyond the one
// it was opened from: a VMDK's extents beside its descriptor, an E01's
// segments, a child image's parent. Core does no I/O; the offline program
// implements this with its POSIX reader (offline/image_files.h).
//
// What the platform promises: every file is opened read-only, and a file
// is opened at most once in the whole set (told by the system's identity
// of the file, not by its name), so that a chain that names a file it holds
// already (a loop, a child that is its own parent) is told as such; the
// files stay open, and their sources valid, while the seam lives. The set
// holds at most IMAGE_MOST_FILES files. File 0 is the one the image was
// opened from.
#ifndef DPID2KEY_DISK_IMAGES_IMAGE_FILES_H
#define DPID2KEY_DISK_IMAGES_IMAGE_FILES_H

#include <cstddef>
#include <cstdint>

#include "base/byte_source.h"

// The most files one image and its chain may open.
constexpr std::uint32_t IMAGE_MOST_FILES = 1000;
// Room for a file's path, as the platform gives it for messages.
constexpr std::size_t IMAGE_PATH_SIZE = 256;

enum class [[nodiscard]] ImageFileResult;
enum class ImageFileResult {
  kOpened,
  kMissing,     // no such file
  kTwice,       // the set holds that file already
  kNotAFile,    // not a regular file (a folder, a device)
  kTooMany,     // the set holds IMAGE_MOST_FILES already
  kCannotOpen,  // the system refused to open it (permission)
  kNoMemory,
};

struct ImageFile {
  ByteSource source;
  std::uint32_t id = 0;
  // The path that was tried, opened or not, for messages: cut to fit.
  char path[IMAGE_PATH_SIZE] = {};
};

struct ImageFiles {
  // Opens `name` (UTF-8, "/" between its folders; "../x" goes up) in the
  // folder of file `beside`, read-only, into `file`; `file.path` says where
  // it was looked for whatever the outcome.
  ImageFileResult (*open)(void* context, std::uint32_t beside, const char* name, ImageFile& file) = nullptr;
  // The `index`th name of a regular file in the folder of file `beside`,
  // and then in the folder above it ("../NAME"), in an order that does not
  // change, into the `room` bytes at `name`; false past the last. Gives no
  // more than IMAGE_MOST_LISTED names.
  bool (*list)(void* context, std::uint32_t beside, std::uint32_t index, char* name, std::size_t room) = nullptr;
  // The path of file `id`, for messages and the chain's listing.
  const char* (*path)(void* context, std::uint32_t id) = nullptr;
  void* context = nullptr;
};

// The most names a folder listing gives.
constexpr std::uint32_t IMAGE_MOST_LISTED = 256;

#endif
