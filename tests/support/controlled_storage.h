// Buffer storage for tests: it can be told to run out, and it counts what it
// hands out, so tests can drive every "no memory" path, see that every
// buffer is released, and bound the memory a piece of work held at once.
#ifndef DPID2KEY_TESTS_CONTROLLED_STORAGE_H
#define DPID2KEY_TESTS_CONTROLLED_STORAGE_H

#include <cstdint>

namespace controlled_storage {

// Lets the next `granted` allocations succeed and fails every one after.
void RunOutAfter(int granted);

// Refuses the allocation `request` (the first is 0) and grants every other.
void RefuseOnly(int request);

// Every allocation succeeds again.
void Unlimited();

// Allocations asked for since the last RunOutAfter, RefuseOnly or Unlimited.
int Requests();

// Storage handed out and not yet released.
int Outstanding();

// Bytes of storage handed out and not yet released.
std::uint64_t BytesHeld();

// The most bytes held at once since the last RunOutAfter, RefuseOnly or
// Unlimited (counting those held then).
std::uint64_t MostBytesHeld();

}  // namespace controlled_storage

// Runs out of storage after `granted` allocations while it lives.
class ScopedStorageLimit {
 public:
  explicit ScopedStorageLimit(int granted) { controlled_storage::RunOutAfter(granted); }
  ~ScopedStorageLimit() { controlled_storage::Unlimited(); }
  ScopedStorageLimit(const ScopedStorageLimit&) = delete;
  ScopedStorageLimit& operator=(const ScopedStorageLimit&) = delete;
};

#endif
