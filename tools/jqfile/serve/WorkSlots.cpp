/*
 * Counts free slots without a lock; each Slot's deleter adds its one back.
 */
#include "serve/WorkSlots.h"

namespace jqfile::serve {

// A failed exchange reloads free, so zero is rechecked; the captured self keeps the counter alive.
CWorkSlots::Slot CWorkSlots::TryTake() {
  int free = free_.load();
  while (free > 0) {
    if (free_.compare_exchange_weak(free, free - 1)) {
      std::shared_ptr<CWorkSlots> self = shared_from_this();
      return Slot(self.get(), [self](void*) { self->free_.fetch_add(1); });
    }
  }
  return nullptr;
}

// With count_ 2 and 1 free, gives 1.
unsigned CWorkSlots::InUse() const {
  int free = free_.load();
  return free >= static_cast<int>(count_) ? 0u : count_ - static_cast<unsigned>(free);
}

}  // namespace jqfile::serve
