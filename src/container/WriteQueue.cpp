/*
 * Gathers spans in call order and hands them to a stream as one write, then empties itself even if
 * that write fell short.
 */
#include "container/WriteQueue.h"

#include <cassert>
#include <cstring>

namespace jq {

void CWriteQueue::Add(const uint8_t* data, size_t size) {
  if (size == 0) return;
  bytes_ += size;
  if (count_ > 0) {
    ByteSpan& last = pieces_[count_ - 1];
    // Back to back with the piece before: one span.
    if (static_cast<const uint8_t*>(last.data) + last.size == data) {
      last.size += size;
      return;
    }
  }
  assert(count_ < kMaxPieces);
  pieces_[count_].data = data;
  pieces_[count_].size = size;
  ++count_;
}

void CWriteQueue::Lend(const void* data, size_t size) {
  Add(static_cast<const uint8_t*>(data), size);
}

void CWriteQueue::Copy(const void* data, size_t size) {
  assert(copied_ + size <= kCopyRoom);
  std::memcpy(copies_ + copied_, data, size);
  // Copies made in a row adjoin in copies_, so two of 12 bytes become one piece of 24.
  Add(copies_ + copied_, size);
  copied_ += size;
}

size_t CWriteQueue::WriteTo(CStream& stream) {
  const size_t written = count_ == 0 ? 0 : stream.WriteGather(pieces_, count_);
  // Zeroes bytes_ too, so a caller checking for a short write must read bytes() beforehand.
  Clear();
  return written;
}

void CWriteQueue::Clear() {
  count_ = 0;
  bytes_ = 0;
  copied_ = 0;
}

}  // namespace jq
