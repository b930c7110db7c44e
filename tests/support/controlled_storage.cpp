// The storage that tests link in place of the runtime's: it counts what it
// hands out and refuses what it is told to.
#include "controlled_storage.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/storage.h"

namespace {
constexpr int kUnlimited = -1;
int grantsLeft = kUnlimited;
int refused = kUnlimited;  // the one request refused, counted from 0
int requests = 0;
int outstanding = 0;
std::uint64_t held = 0;
std::uint64_t mostHeld = 0;

// Each piece of storage starts with its size, in room that keeps what
// follows aligned for any type.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void StartCounting() {
  requests = 0;
  mostHeld = held;
}
}  // namespace

namespace controlled_storage {

void RunOutAfter(int granted) {
  grantsLeft = granted;
  refused = kUnlimited;
  StartCounting();
}

void RefuseOnly(int request) {
  grantsLeft = kUnlimited;
  refused = request;
  StartCounting();
}

void Unlimited() {
  grantsLeft = kUnlimited;
  refused = kUnlimited;
  StartCounting();
}

int Requests() { return requests; }

int Outstanding() { return outstanding; }

std::uint64_t BytesHeld() { return held; }

std::uint64_t MostBytesHeld() { return mostHeld; }

}  // namespace controlled_storage

void* AllocateStorage(std::size_t bytes) noexcept {
  if (requests++ == refused || grantsLeft == 0) return nullptr;
  if (grantsLeft > 0) --grantsLeft;
  auto* storage = static_cast<unsigned char*>(std::malloc(kHeader + bytes));
  if (storage == nullptr) return nullptr;
  ++outstanding;
  std::memcpy(storage, &bytes, sizeof bytes);
  held += bytes;
  if (held > mostHeld) mostHeld = held;
  return storage + kHeader;
}

void ReleaseStorage(void* storage) noexcept {
  if (storage == nullptr) return;
  --outstanding;
  unsigned char* start = static_cast<unsigned char*>(storage) - kHeader;
  std::size_t bytes = 0;
  std::memcpy(&bytes, start, sizeof bytes);
  held -= bytes;
  std::free(start);
}
