#include "container/KeyFrameTable.h"

#include <algorithm>
#include <cstdlib>

namespace jq {

bool CKeyFrameTable::Build(const CIndexTable& index) {
  Clear();
  const uint32_t n = index.size();
  const IndexEntry* entries = n > 0 ? &index[0] : nullptr;
  // One pass without branches on the entries, a block at a time: every
  // entry's number is stored in the slot after the last key, and only a
  // key's is kept by moving on. The room grows with the keys found, so an
  // index of fillers costs a block's room, not one slot an entry.
  constexpr uint32_t kBlock = 8192;
  size_t capacity = 0;
  size_t kept = 0;
  for (uint32_t from = 0; from < n;) {
    const uint32_t to = n - from > kBlock ? from + kBlock : n;
    const size_t need = kept + (to - from) + 1;
    if (need > capacity) {
      const size_t grown = std::max(need, capacity * 2);
      void* bigger = std::realloc(keys_.get(), grown * sizeof(uint32_t));
      if (bigger == nullptr) {
        Clear();
        return false;
      }
      static_cast<void>(keys_.release());  // the reallocation took the old block
      keys_.reset(static_cast<uint32_t*>(bigger));
      capacity = grown;
    }
    uint32_t* out = keys_.get();
    for (uint32_t k = from; k < to; ++k) {
      out[kept] = k;
      kept += entries[k].IsKey() ? 1u : 0u;
    }
    from = to;
  }
  size_ = kept;
  built_ = true;
  return true;
}

void CKeyFrameTable::Clear() {
  keys_.reset();
  size_ = 0;
  built_ = false;
}

int32_t CKeyFrameTable::AtOrAfter(int32_t k) const {
  if (k < 0) k = 0;
  const uint32_t* begin = keys_.get();
  const uint32_t* end = begin + size_;
  const uint32_t* it = std::lower_bound(begin, end, static_cast<uint32_t>(k));
  return it == end ? kNone : static_cast<int32_t>(*it);
}

int32_t CKeyFrameTable::AtOrBefore(int32_t k) const {
  if (k < 0) return kNone;
  const uint32_t* begin = keys_.get();
  const uint32_t* it = std::upper_bound(begin, begin + size_, static_cast<uint32_t>(k));
  return it == begin ? kNone : static_cast<int32_t>(*(it - 1));
}

}  // namespace jq
