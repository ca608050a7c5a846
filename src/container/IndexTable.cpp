#include "container/IndexTable.h"

#include <algorithm>
#include <type_traits>

namespace jq {

static_assert(std::is_trivially_copyable<IndexEntry>::value,
              "index entries are moved by reallocation");

bool CIndexTable::Reset(uint32_t capacity) {
  Release();
  const size_t room = capacity == 0 ? 1 : capacity;
  entries_.reset(static_cast<IndexEntry*>(std::malloc(room * sizeof(IndexEntry))));
  if (!entries_) return false;
  capacity_ = capacity;
  return true;
}

bool CIndexTable::Grow(uint32_t capacity) {
  // 64-bit product: on a 32-bit target the size must not wrap.
  const uint64_t bytes = static_cast<uint64_t>(capacity) * sizeof(IndexEntry);
  if (bytes > SIZE_MAX) return false;
  void* grown = std::realloc(entries_.get(), static_cast<size_t>(bytes));
  if (grown == nullptr) return false;  // the old array stays
  entries_.release();
  entries_.reset(static_cast<IndexEntry*>(grown));
  capacity_ = capacity;
  return true;
}

bool CIndexTable::Reserve(uint32_t count) {
  if (entries_ && count <= capacity_) return true;
  if (count > kMaxIndexEntries) return false;
  return Grow(count + kIndexSlackEntries);
}

bool CIndexTable::GrowForAppend(uint32_t maxEntries) {
  const uint32_t ceiling = std::min(maxEntries, kMaxIndexEntries) + kIndexSlackEntries;
  if (capacity_ >= ceiling) return false;
  // At least kIndexGrowthEntries, and half the capacity once that is more:
  // fixed steps made a scan of many fillers (up to a thousand for every
  // 12-byte record) copy the whole array again every few records.
  uint32_t step = std::max(kIndexGrowthEntries, capacity_ / 2);
  return Grow(capacity_ + std::min(step, ceiling - capacity_));
}

void CIndexTable::Resize(uint32_t count) { size_ = std::min(count, capacity_); }

void CIndexTable::Release() {
  entries_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace jq
