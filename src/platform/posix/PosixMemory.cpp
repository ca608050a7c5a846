// Page-aligned memory on POSIX systems.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/AlignedBuffer.h"

namespace jq {

void* AllocatePageAligned(size_t size, bool zeroFill) {
  // A block of many megabytes (a frame cache sized for a whole recording)
  // starts on a huge-page boundary and asks for huge pages where the system
  // grants them on request: filling it then takes one page fault per 2 MiB
  // instead of one per 4 KiB, which otherwise costs as much as the copy.
  constexpr size_t kHugePage = size_t{2} << 20;
  constexpr size_t kHugeFrom = size_t{8} << 20;
  void* block = nullptr;
  const size_t alignment = size >= kHugeFrom ? kHugePage : kPageSize;
  if (::posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
  if (size >= kHugeFrom) ::madvise(block, size - size % kHugePage, MADV_HUGEPAGE);
#endif
  if (zeroFill) std::memset(block, 0, size);
  return block;
}

void FreePageAligned(void* block) { std::free(block); }

bool PopulatePagesInPlace(void* block, size_t size) {
  if (block == nullptr || size == 0) return true;
#if defined(MADV_POPULATE_WRITE)
  // One call faults in the whole range (huge pages where the block got
  // them), as writes would, without writing: a page already written keeps
  // its bytes.
  return ::madvise(block, size, MADV_POPULATE_WRITE) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

bool PopulatePages(void* block, size_t size) {
  if (block == nullptr || size == 0) return true;
  // An older system refuses the request and the pages are touched.
  if (PopulatePagesInPlace(block, size)) return true;
  if (errno == ENOMEM) return false;
  auto* bytes = static_cast<volatile uint8_t*>(block);
  for (size_t at = 0; at < size; at += kPageSize) bytes[at] = 0;
  bytes[size - 1] = 0;
  return true;
}

}  // namespace jq
