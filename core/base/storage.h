// Where buffers get their memory. The product links the runtime library's
// allocation (storage.cpp); tests link one that can be told to fail.
#ifndef DPID2KEY_STORAGE_H
#define DPID2KEY_STORAGE_H

#include <cstddef>

// Returns `bytes` bytes of storage (`bytes` > 0), not initialised, or null
// when none can be had. Never throws.
void* AllocateStorage(std::size_t bytes) noexcept;

// Releases storage from AllocateStorage; null is ignored.
void ReleaseStorage(void* storage) noexcept;

#endif
