#include "container/KeyFrameTable.h"

#include <algorithm>
#include <new>

namespace jq {

bool CKeyFrameTable::Build(const CIndexTable& index) {
  Clear();
  const uint32_t n = index.size();
  try {
    for (uint32_t k = 0; k < n; ++k) {
      if (index[k].IsKey()) keys_.push_back(k);
    }
  } catch (const std::bad_alloc&) {
    Clear();
    return false;
  }
  return true;
}

void CKeyFrameTable::Clear() {
  std::vector<uint32_t>().swap(keys_);
}

int32_t CKeyFrameTable::AtOrAfter(int32_t k) const {
  if (k < 0) k = 0;
  auto it = std::lower_bound(keys_.begin(), keys_.end(), static_cast<uint32_t>(k));
  return it == keys_.end() ? kNone : static_cast<int32_t>(*it);
}

int32_t CKeyFrameTable::AtOrBefore(int32_t k) const {
  if (k < 0) return kNone;
  auto it = std::upper_bound(keys_.begin(), keys_.end(), static_cast<uint32_t>(k));
  return it == keys_.begin() ? kNone : static_cast<int32_t>(*(it - 1));
}

}  // namespace jq
