// The records of a lending window (frames the writer thread holds in the
// frame cache, where they stay unchanged until the window ends), queued for
// one gather write of the data file. Records that lie back to back in
// memory form one piece, so that a run of them is written from where it
// lies as a single span; a record header whose frame number the file
// stores differently is copied into the queue's own small buffer and
// stands between its record's pieces.
#ifndef JQ_CONTAINER_WRITEQUEUE_H_
#define JQ_CONTAINER_WRITEQUEUE_H_

#include <cstddef>
#include <cstdint>

#include "platform/File.h"

namespace jq {

class CWriteQueue {
 public:
  static constexpr size_t kMaxPieces = 256;
  static constexpr size_t kCopyRoom = 4096;

  bool empty() const { return count_ == 0; }
  // The bytes queued.
  size_t bytes() const { return bytes_; }
  // Whether two more pieces fit, one of them a copy of `copySize` bytes.
  bool HasRoom(size_t copySize) const {
    return count_ + 2 <= kMaxPieces && copied_ + copySize <= kCopyRoom;
  }
  // Queues `size` bytes where they lie; they must stay unchanged until the
  // queue is written or cleared. REQUIRES: HasRoom(0).
  void Lend(const void* data, size_t size);
  // Queues a copy of `size` bytes. REQUIRES: HasRoom(size).
  void Copy(const void* data, size_t size);
  // Writes everything queued to `stream` in one gather write and empties
  // the queue. Returns the bytes the stream took.
  size_t WriteTo(CStream& stream);
  void Clear();

 private:
  void Add(const uint8_t* data, size_t size);

  ByteSpan pieces_[kMaxPieces];
  size_t count_ = 0;
  size_t bytes_ = 0;
  size_t copied_ = 0;
  uint8_t copies_[kCopyRoom];
};

}  // namespace jq

#endif  // JQ_CONTAINER_WRITEQUEUE_H_
