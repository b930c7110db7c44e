// The programs' storage: the runtime library's malloc and free.
#include "base/storage.h"

#include <cstdlib>

void* AllocateStorage(std::size_t bytes) noexcept { return std::malloc(bytes); }

void ReleaseStorage(void* storage) noexcept { std::free(storage); }
