// Page-aligned memory on Windows.
#include <malloc.h>

#include <cstdint>
#include <cstring>

#include "platform/AlignedBuffer.h"

namespace jq {

void* AllocatePageAligned(size_t size, bool zeroFill) {
  void* block = _aligned_malloc(size == 0 ? 1 : size, kPageSize);
  if (block != nullptr && zeroFill) std::memset(block, 0, size);
  return block;
}

void FreePageAligned(void* block) { _aligned_free(block); }

bool PopulatePagesInPlace(void*, size_t) { return false; }

bool PopulatePages(void* block, size_t size) {
  if (block == nullptr || size == 0) return true;
  // Committed memory: a write to each page gives it its frame now.
  auto* bytes = static_cast<volatile uint8_t*>(block);
  for (size_t at = 0; at < size; at += kPageSize) bytes[at] = 0;
  bytes[size - 1] = 0;
  return true;
}

}  // namespace jq
