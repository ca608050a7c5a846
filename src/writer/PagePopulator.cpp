#include "writer/PagePopulator.h"

#include <algorithm>

#include "platform/AlignedBuffer.h"

namespace jq {

bool CPagePopulator::Start(uint8_t* block, size_t size) {
  Stop();
  block_ = block;
  size_ = size;
  stop_.store(false, std::memory_order_relaxed);
  return thread_.Start(&CPagePopulator::Run, this);
}

void CPagePopulator::Run(void* arg) {
  auto* self = static_cast<CPagePopulator*>(arg);
  for (size_t at = 0; at < self->size_; at += kStep) {
    if (self->stop_.load(std::memory_order_relaxed)) return;
    // A refusal (no memory) ends the work: those pages get theirs when they
    // are first written, as without this thread.
    if (!PopulatePagesInPlace(self->block_ + at, std::min(kStep, self->size_ - at))) return;
  }
}

void CPagePopulator::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  thread_.Join();
}

void CPagePopulator::Wait() { thread_.Join(); }

}  // namespace jq
