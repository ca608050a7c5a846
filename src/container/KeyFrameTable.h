// The key entries of an open container's index, in ascending order, so that
// key-frame and backward reading find the next key frame from any position
// with a binary search instead of a walk over every entry between: an index
// of millions of fillers (a recorder that numbers its frames far apart)
// holds few key entries, and each call finds its own in O(log n).
#ifndef JQ_CONTAINER_KEYFRAMETABLE_H_
#define JQ_CONTAINER_KEYFRAMETABLE_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "container/IndexTable.h"

namespace jq {

class CKeyFrameTable {
 public:
  static constexpr int32_t kNone = -1;

  // Takes the key entries (key flag set, no repeat count) of `index`. False
  // when the table's memory can't be had; the table is then empty and not
  // built.
  bool Build(const CIndexTable& index);
  // Empties the table; it is not built until the next Build.
  void Clear();
  bool built() const { return built_; }

  bool empty() const { return size_ == 0; }
  // The first key entry at or after `k`, kNone when there is none.
  int32_t AtOrAfter(int32_t k) const;
  // The last key entry at or before `k`, kNone when there is none.
  int32_t AtOrBefore(int32_t k) const;
  // Of a table that is not empty.
  int32_t first() const {
    assert(!empty());
    return static_cast<int32_t>(keys_.get()[0]);
  }
  int32_t last() const {
    assert(!empty());
    return static_cast<int32_t>(keys_.get()[size_ - 1]);
  }

 private:
  // Entry numbers in ascending order, below 2^31 (an index never holds
  // more entries).
  struct Free {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint32_t, Free> keys_;
  size_t size_ = 0;
  bool built_ = false;
};

}  // namespace jq

#endif  // JQ_CONTAINER_KEYFRAMETABLE_H_
