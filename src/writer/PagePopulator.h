// Gives the pages of a block their memory on a thread of its own, a step at
// a time from the start of the block up, without changing a byte: the
// frame cache's host copies, which fill the block from its start too, find
// their pages ready, and sizing a large cache does not wait for all of it.
// Stop ends the thread between two steps; the destructor stops it.
#ifndef JQ_WRITER_PAGEPOPULATOR_H_
#define JQ_WRITER_PAGEPOPULATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/Sync.h"

namespace jq {

class CPagePopulator {
 public:
  // Bytes given their memory per step.
  static constexpr size_t kStep = size_t{4} << 20;

  CPagePopulator() = default;
  ~CPagePopulator() { Stop(); }
  CPagePopulator(const CPagePopulator&) = delete;
  CPagePopulator& operator=(const CPagePopulator&) = delete;

  // Starts on the `size` bytes at `block` (page-aligned), which must stay
  // allocated until Stop. False when no thread could be started.
  bool Start(uint8_t* block, size_t size);
  // Ends the thread (at once between steps) and waits for it.
  void Stop();
  // Waits until every page has its memory or the system refused it.
  void Wait();

 private:
  static void Run(void* arg);

  CThread thread_;
  std::atomic<bool> stop_{false};
  uint8_t* block_ = nullptr;
  size_t size_ = 0;
};

}  // namespace jq

#endif  // JQ_WRITER_PAGEPOPULATOR_H_
