// A bounded number of streams, transcodes and exports at once: a request
// takes a slot or is refused (503), and gives it back when its work ends.
#ifndef JQFILE_SERVE_WORKSLOTS_H_
#define JQFILE_SERVE_WORKSLOTS_H_

#include <atomic>
#include <memory>

namespace jqfile::serve {

class CWorkSlots : public std::enable_shared_from_this<CWorkSlots> {
 public:
  explicit CWorkSlots(unsigned count) : count_(count), free_(static_cast<int>(count)) {}

  // Held while the work runs; the slot is free again when the last copy goes.
  using Slot = std::shared_ptr<void>;
  // An empty Slot when every slot is taken.
  Slot TryTake();
  // Slots taken now (for the tests' view of the server: /api/status).
  unsigned InUse() const;
  unsigned Count() const { return count_; }

 private:
  unsigned count_;
  std::atomic<int> free_;
};

}  // namespace jqfile::serve

#endif  // JQFILE_SERVE_WORKSLOTS_H_
