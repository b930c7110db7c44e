// zlib's inflate and zstd's streaming decompression, each held to one
// output buffer.
#include "disk/images/inflate.h"

#include <zlib.h>
#include <zstd.h>

#include "base/storage.h"

namespace {

// zlib's memory from the storage every buffer comes from, so that a test
// can make it fail.
voidpf Allocate(voidpf, uInt items, uInt size) {
  if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
  return AllocateStorage(static_cast<std::size_t>(items) * size);
}

void Release(voidpf, voidpf address) { ReleaseStorage(address); }

InflateResult InflateZlib(bool raw, const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                          std::size_t outSize) {
  z_stream stream{};
  stream.zalloc = Allocate;
  stream.zfree = Release;
  // -15: raw deflate of any window size; 15: a zlib stream's header says its own.
  if (inflateInit2(&stream, raw ? -15 : 15) != Z_OK) return InflateResult::kNoMemory;
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = static_cast<uInt>(inSize);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(outSize);
  const int status = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  if (status == Z_MEM_ERROR) return InflateResult::kNoMemory;
  // Full: the stream ended there, or holds more, which is never written.
  const bool full = stream.avail_out == 0 && (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR);
  return full ? InflateResult::kOk : InflateResult::kDamaged;
}

InflateResult InflateZstd(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t outSize) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return InflateResult::kNoMemory;
  ZSTD_inBuffer input{in, inSize, 0};
  ZSTD_outBuffer output{out, outSize, 0};
  InflateResult result = InflateResult::kOk;
  while (output.pos < output.size) {
    const std::size_t before = input.pos + output.pos;
    const std::size_t status = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(status) != 0 || input.pos + output.pos == before) {
      result = InflateResult::kDamaged;  // damage, or the input spent before the cluster is whole
      break;
    }
  }
  ZSTD_freeDCtx(context);
  return result;
}

}  // namespace

InflateResult Inflate(Compression kind, const std::uint8_t* in, std::size_t inSize, std::uint8_t* out,
                      std::size_t outSize) noexcept {
  if (inSize > UINT32_MAX || outSize > UINT32_MAX) return InflateResult::kDamaged;
  if (kind == Compression::kZstd) return InflateZstd(in, inSize, out, outSize);
  return InflateZlib(kind == Compression::kDeflate, in, inSize, out, outSize);
}

void InflatedUnits::Set(std::uint64_t unitSize, std::uint64_t diskSize, InflateUnit inflate, void* context) noexcept {
  unitSize_ = unitSize;
  diskSize_ = diskSize;
  inflate_ = inflate;
  context_ = context;
  units_ = ByteSource{ReadWholeUnits, this, diskSize, 0, static_cast<std::uint32_t>(unitSize)};
}

bool InflatedUnits::Read(std::uint64_t unit, std::uint64_t within, std::uint64_t piece, std::uint8_t* out,
                         bool& noMemory) noexcept {
  // The cache takes its memory when the first compressed unit is read: an
  // image may hold none.
  if (!opened_ && !cache_.Open(units_, static_cast<std::uint32_t>(unitSize_), INFLATED_UNITS_BYTES)) {
    noMemory = true;
    return false;
  }
  opened_ = true;
  return ReadWhole(cache_.Source(), unit * unitSize_ + within, out, piece);
}

std::int64_t InflatedUnits::ReadWholeUnits(void* context, std::uint64_t offset, void* into, std::uint64_t size) {
  InflatedUnits& units = *static_cast<InflatedUnits*>(context);
  std::uint8_t* out = static_cast<std::uint8_t*>(into);
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t at = offset + done;
    std::uint64_t bytes = units.unitSize_ < units.diskSize_ - at ? units.unitSize_ : units.diskSize_ - at;
    if (bytes > size - done) bytes = size - done;
    ++units.inflated_;
    if (!units.inflate_(units.context_, at / units.unitSize_, out + done, bytes)) return -1;
    done += bytes;
  }
  return static_cast<std::int64_t>(size);
}
