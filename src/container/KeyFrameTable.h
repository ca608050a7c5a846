// The key entries of an open container's index, in ascending order, so that
// key-frame and backward reading find the next key frame from any position
// with a binary search instead of a walk over every entry between: an index
// of millions of fillers (a recorder that numbers its frames far apart)
// holds few key entries, and each call finds its own in O(log n).
#ifndef JQ_CONTAINER_KEYFRAMETABLE_H_
#define JQ_CONTAINER_KEYFRAMETABLE_H_

#include <cstdint>
#include <vector>

#include "container/IndexTable.h"

namespace jq {

class CKeyFrameTable {
 public:
  static constexpr int32_t kNone = -1;

  // Takes the key entries (key flag set, no repeat count) of `index`. False
  // when the table's memory can't be had; the table is then empty.
  bool Build(const CIndexTable& index);
  void Clear();

  bool empty() const { return keys_.empty(); }
  // The first key entry at or after `k`, kNone when there is none.
  int32_t AtOrAfter(int32_t k) const;
  // The last key entry at or before `k`, kNone when there is none.
  int32_t AtOrBefore(int32_t k) const;
  // REQUIRES: !empty().
  int32_t first() const { return static_cast<int32_t>(keys_.front()); }
  int32_t last() const { return static_cast<int32_t>(keys_.back()); }

 private:
  // Entry numbers, below 2^31 (an index never holds more entries).
  std::vector<uint32_t> keys_;
};

}  // namespace jq

#endif  // JQ_CONTAINER_KEYFRAMETABLE_H_
