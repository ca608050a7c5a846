#include "container/IndexTable.h"

#include <algorithm>
#include <new>

namespace jq {

bool CIndexTable::Reset(uint32_t capacity) {
  Release();
  // Value-initialised: every entry starts as zero.
  entries_.reset(new (std::nothrow) IndexEntry[capacity == 0 ? 1 : capacity]());
  if (!entries_) return false;
  capacity_ = capacity;
  return true;
}

bool CIndexTable::Reserve(uint32_t count) {
  if (entries_ && count <= capacity_) return true;
  if (count > kMaxIndexEntries) return false;
  // The old array stays when the new one can't be had.
  uint32_t capacity = count + kIndexSlackEntries;
  std::unique_ptr<IndexEntry[]> fresh(new (std::nothrow) IndexEntry[capacity]());
  if (!fresh) return false;
  entries_ = std::move(fresh);
  size_ = 0;
  capacity_ = capacity;
  return true;
}

bool CIndexTable::Append(const IndexEntry& entry) {
  if (size_ == capacity_) {
    if (capacity_ >= kMaxIndexEntries) return false;
    // At least kIndexGrowthEntries, and half the capacity once that is more:
    // fixed steps made a scan of many fillers (up to a thousand for every
    // 12-byte record) copy the whole array again every few records.
    uint32_t step = std::max(kIndexGrowthEntries, capacity_ / 2);
    uint32_t grown = capacity_ + std::min(step, kMaxIndexEntries - capacity_);
    std::unique_ptr<IndexEntry[]> bigger(new (std::nothrow) IndexEntry[grown]());
    if (!bigger) return false;
    std::copy(entries_.get(), entries_.get() + size_, bigger.get());
    entries_ = std::move(bigger);
    capacity_ = grown;
  }
  entries_[size_++] = entry;
  return true;
}

void CIndexTable::Resize(uint32_t count) {
  size_ = std::min(count, capacity_);
}

void CIndexTable::Release() {
  entries_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace jq
