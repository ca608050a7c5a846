// Page-aligned memory on Windows.
#include <malloc.h>

#include <cstring>

#include "platform/AlignedBuffer.h"

namespace jq {

void* AllocatePageAligned(size_t size, bool zeroFill) {
  void* block = _aligned_malloc(size == 0 ? 1 : size, kPageSize);
  if (block != nullptr && zeroFill) std::memset(block, 0, size);
  return block;
}

void FreePageAligned(void* block) { _aligned_free(block); }

}  // namespace jq
