// The storage that tests link in place of the runtime's: it counts what it
// hands out and refuses what it is told to.
#include "controlled_storage.h"

#include <cstdlib>

#include "base/storage.h"

namespace {
constexpr int kUnlimited = -1;
int grantsLeft = kUnlimited;
int refused = kUnlimited;  // the one request refused, counted from 0
int requests = 0;
int outstanding = 0;
}  // namespace

namespace controlled_storage {

void RunOutAfter(int granted) {
  grantsLeft = granted;
  refused = kUnlimited;
  requests = 0;
}

void RefuseOnly(int request) {
  grantsLeft = kUnlimited;
  refused = request;
  requests = 0;
}

void Unlimited() {
  grantsLeft = kUnlimited;
  refused = kUnlimited;
  requests = 0;
}

int Requests() { return requests; }

int Outstanding() { return outstanding; }

}  // namespace controlled_storage

void* AllocateStorage(std::size_t bytes) noexcept {
  if (requests++ == refused || grantsLeft == 0) return nullptr;
  if (grantsLeft > 0) --grantsLeft;
  void* storage = std::malloc(bytes);
  if (storage != nullptr) ++outstanding;
  return storage;
}

void ReleaseStorage(void* storage) noexcept {
  if (storage == nullptr) return;
  --outstanding;
  std::free(storage);
}
