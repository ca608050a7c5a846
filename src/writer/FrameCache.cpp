#include "writer/FrameCache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/Results.h"
#include "format/ByteOrder.h"
#include "format/FrameHeader.h"
#include "format/IndexEntry.h"
#include "platform/Sync.h"

namespace jq {

void CSlotRing::ReserveOne() {
  if (count_ < slots_.size()) return;
  std::vector<CacheSlot> grown(slots_.empty() ? 1 : slots_.size() * 2);
  std::vector<uint8_t> grownReady(grown.size());
  for (size_t i = 0; i < count_; ++i) {
    grown[i] = at(i);
    grownReady[i] = ready(i) ? 1 : 0;
  }
  slots_.swap(grown);
  ready_.swap(grownReady);
  head_ = 0;
}

CFrameCache::CFrameCache(CEvent& wakeEvent) : wakeEvent_(wakeEvent) {
  SetCacheBufferSize(kMinCapacity);
}

CFrameCache::~CFrameCache() { populator_.Stop(); }

void CFrameCache::WaitForPages() {
  CScopedLock hold(lock_);
  populator_.Wait();
}

int32_t CFrameCache::SetCacheBufferSize(int32_t size) {
  CScopedLock hold(lock_);
  if (capacity_ > size && !buffer_.empty()) return 0;
  // No frame may be on its way into or out of the buffer that goes.
  WaitForCopiesLocked();
  // The queued frames' bytes do not survive the new buffer: drop them.
  frontSeq_ += slots_.size();
  slots_.clear();
  NoteChangeLocked();
  populator_.Stop();
  buffer_.Release();
  capacity_ = size < kMinCapacity ? kMinCapacity : size;
  // Frames are copied in before they are read: no zero-fill. Its pages get
  // their memory now, once, so that no InputFrame waits for a page fault
  // (with fresh memory, that wait is as long as the copy, or longer): the
  // first kPopulatedAtOnce bytes before the return, the rest on a thread of
  // the cache's own, ahead of the host's copies, where the system can do
  // that without touching the bytes. A buffer the system refuses memory
  // for at once is refused now rather than failing a host's copy later.
  if (!buffer_.Reset(static_cast<size_t>(capacity_) + kSlack, false)) return -1;
  const size_t atOnce = std::min(buffer_.size(), kPopulatedAtOnce);
  bool populated = false;
  if (PopulatePagesInPlace(buffer_.data(), atOnce)) {
    const size_t rest = buffer_.size() - atOnce;
    // Without a thread of its own the cache gets the rest's memory now.
    populated = rest == 0 || populator_.Start(buffer_.data() + atOnce, rest) ||
                PopulatePagesInPlace(buffer_.data() + atOnce, rest);
  } else {
    populated = buffer_.Populate();
  }
  if (!populated) {
    buffer_.Release();
    return -1;
  }
  scratchSize_ = kDefaultScratchSize;
  scratchStale_ = true;
  return 0;
}

void CFrameCache::WaitForCopiesLocked() {
  while (reserved_ > 0 || copyingIn_ > 0) WaitForChangeLocked();
}

void CFrameCache::WaitForChangeLocked() {
  const uint64_t seen = changes_;
  ++changeWaiters_;
  while (changes_ == seen) {
    // Reset under the lock, and only once every waiter the last change
    // released has left: the change that comes after this point sets it.
    if (wakesOwed_ == 0) changed_.Reset();
    lock_.Unlock();
    // The frames being written may take as long as the disk does. The
    // bound only guards against a wake-up that never comes; the condition
    // is looked at again either way.
    changed_.WaitFor(kChangeWaitMs);
    lock_.Lock();
  }
  if (wakesOwed_ > 0) --wakesOwed_;
  if (--changeWaiters_ == 0 && handOutDeclined_) {
    // The writer thread found frames it left for this thread's sake: it
    // looks again, whether or not this thread goes on to queue a frame.
    handOutDeclined_ = false;
    wakeEvent_.Set();
  }
}

void CFrameCache::NoteChangeLocked() {
  ++changes_;
  if (changeWaiters_ > 0) {
    wakesOwed_ = changeWaiters_;
    changed_.Set();
  }
}

int32_t CFrameCache::InputFrame(const uint8_t* frame, int32_t length, uint32_t streamParam) {
  if (frame == nullptr || length < 1) return kRefused;
  // Only whole frame records: anything else would leave a file that can be
  // neither walked nor repaired.
  if (length < static_cast<int32_t>(kFrameHeaderSize) || !HasStartCode(frame)) return kRefused;
  if (static_cast<uint64_t>(LoadLe32(frame + 4)) + kFrameHeaderSize !=
      static_cast<uint64_t>(length)) {
    return kRefused;
  }
  if (frame[3] != kAudioFrameType && static_cast<uint32_t>(length) > kMaxIndexedRecordSize) {
    return kRefused;
  }
  // Nor a record that no reader would deliver.
  if (static_cast<uint64_t>(length) > kMaxUnindexedRecordSize) return kRefused;

  const int64_t need = length;
  uint32_t offset = 0;
  uint8_t lap = 1;
  uint64_t seq = 0;
  uint8_t* destination = nullptr;
  {
    CScopedLock hold(lock_);
    for (bool placed = false; !placed;) {
      if (length > capacity_ || buffer_.empty()) return kRefused;
      try {
        slots_.ReserveOne();
      } catch (...) {
        return kRefused;
      }
      for (;;) {
        if (slots_.empty()) {
          offset = 0;
          lap = 1;
          placed = true;
          break;
        }
        const CacheSlot& head = slots_.front();
        const CacheSlot& last = slots_.back();
        const int64_t tail = static_cast<int64_t>(last.offset) + last.length;
        if (head.lap == last.lap) {
          // One run: the end of the buffer may be used up to its last byte.
          if (tail + need <= capacity_) {
            offset = static_cast<uint32_t>(tail);
            lap = last.lap;
            placed = true;
            break;
          }
          // The wrap: in front of the oldest frame, ending strictly before it.
          if (need < static_cast<int64_t>(head.offset)) {
            offset = 0;
            lap = last.lap == 0 ? 1 : 0;
            placed = true;
            break;
          }
        } else if (tail + need < static_cast<int64_t>(head.offset)) {
          // Wrapped: between the tail and the oldest frame, strictly before it.
          offset = static_cast<uint32_t>(tail);
          lap = last.lap;
          placed = true;
          break;
        }
        if (!HeadDiscardable()) {
          // The oldest frame is being copied in or written out: wait for
          // one publish or release, then choose the place afresh (the room
          // may now suffice, or the oldest frames may now be discarded).
          WaitForChangeLocked();
          break;
        }
        slots_.pop_front();
        ++frontSeq_;
      }
    }
    CacheSlot slot;
    slot.length = static_cast<uint32_t>(length);
    slot.offset = offset;
    slot.streamParam = streamParam;
    slot.lap = lap;
    seq = frontSeq_ + slots_.size();
    slots_.push_back(slot, false);
    ++copyingIn_;
    destination = buffer_.data() + offset;
  }

  // The place is this thread's alone: nothing discards, hands out or frees
  // a frame that is not yet published.
  std::memcpy(destination, frame, static_cast<size_t>(length));

  CScopedLock hold(lock_);
  slots_.SetReady(static_cast<size_t>(seq - frontSeq_));
  --copyingIn_;
  NoteChangeLocked();
  wakeEvent_.Set();
  return 0;
}

bool CFrameCache::TakeFrame(const uint8_t** frameOut, uint32_t* lengthOut, uint32_t* paramOut) {
  CScopedLock hold(lock_);
  return TakeLocked(frameOut, lengthOut, paramOut);
}

bool CFrameCache::TakeLocked(const uint8_t** frameOut, uint32_t* lengthOut, uint32_t* paramOut,
                             uint64_t before) {
  *frameOut = nullptr;
  *lengthOut = 0;
  if (slots_.empty() || buffer_.empty() || reserved_ > 0 || !slots_.ready(0)) return false;
  if (frontSeq_ >= before) return false;
  const CacheSlot head = slots_.front();

  if (scratchStale_) {
    // The buffer the caller may have used until now can go: it asked for the
    // next frame.
    scratchStale_ = false;
    scratch_.Release();
    if (head.length <= static_cast<uint32_t>(kDefaultScratchSize)) {
      scratch_.Reset(static_cast<size_t>(kDefaultScratchSize) + kSlack, false);
    }
  }
  if (scratch_.empty() || static_cast<uint32_t>(scratchSize_) < head.length) {
    scratch_.Release();
    scratchSize_ = static_cast<int32_t>(head.length + kSlack);
    scratch_.Reset(static_cast<size_t>(scratchSize_) + kSlack, false);
  }
  if (scratch_.empty()) return false;

  *lengthOut = head.length;
  *paramOut = head.streamParam;
  std::memcpy(scratch_.data(), buffer_.data() + head.offset, head.length);
  *frameOut = scratch_.data();
  if (scratch_.data()[3] == kAudioFrameType) {
    lastAudioParam_ = head.streamParam;
  } else {
    lastVideoParam_ = head.streamParam;
  }
  slots_.pop_front();
  ++frontSeq_;
  return true;
}

size_t CFrameCache::ReserveLocked(std::vector<ReservedFrame>& out, size_t budget, uint64_t before) {
  if (buffer_.empty() || reserved_ > 0) return 0;
  if (changeWaiters_ > 0) {
    // A host waits for room or for a copy: it gets the next turn, so that
    // it waits for one hand-out at most. Its leaving wakes this thread.
    handOutDeclined_ = true;
    return 0;
  }
  if (!slots_.empty()) {
    // Hosts need room while the frames handed out are written: a turn takes
    // at most half of the room still free.
    const CacheSlot& head = slots_.front();
    const CacheSlot& last = slots_.back();
    const int64_t tail = static_cast<int64_t>(last.offset) + last.length;
    const int64_t queued = head.lap == last.lap
                               ? tail - head.offset
                               : capacity_ - static_cast<int64_t>(head.offset) + tail;
    budget = std::min(budget, static_cast<size_t>(std::max<int64_t>(capacity_ - queued, 0) / 2));
  }
  size_t count = 0;
  size_t bytes = 0;
  for (; count < slots_.size() && slots_.ready(count) && frontSeq_ + count < before; ++count) {
    const CacheSlot& slot = slots_.at(count);
    if (count > 0 && bytes + slot.length > budget) break;
    bytes += slot.length;
    ReservedFrame frame;
    frame.data = buffer_.data() + slot.offset;
    frame.length = slot.length;
    frame.param = slot.streamParam;
    frame.seq = frontSeq_ + count;
    out.push_back(frame);
  }
  reserved_ = count;
  return count;
}

void CFrameCache::ReleaseFrames(size_t consumed) {
  CScopedLock hold(lock_);
  if (consumed > reserved_) consumed = reserved_;
  reserved_ = 0;
  NoteChangeLocked();
  for (; consumed > 0; --consumed) {
    const CacheSlot& head = slots_.front();
    if (buffer_.data()[head.offset + 3] == kAudioFrameType) {
      lastAudioParam_ = head.streamParam;
    } else {
      lastVideoParam_ = head.streamParam;
    }
    slots_.pop_front();
    ++frontSeq_;
  }
}

void CFrameCache::Wake() {
  CScopedLock hold(lock_);
  wakeEvent_.Set();
}

int32_t CFrameCache::capacity() const {
  CScopedLock hold(lock_);
  return capacity_;
}

int32_t CFrameCache::scratchSize() const {
  CScopedLock hold(lock_);
  return scratchSize_;
}

uint64_t CFrameCache::ReservationMark() const {
  CScopedLock hold(lock_);
  return frontSeq_ + slots_.size();
}

bool CFrameCache::Owes(uint64_t mark) const {
  CScopedLock hold(lock_);
  return frontSeq_ < mark;
}

bool CFrameCache::HasFrames() const {
  CScopedLock hold(lock_);
  return !slots_.empty();
}

bool CFrameCache::HasBuffer() const {
  CScopedLock hold(lock_);
  return !buffer_.empty();
}

std::vector<CacheSlot> CFrameCache::QueuedSlots() const {
  CScopedLock hold(lock_);
  std::vector<CacheSlot> out;
  out.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) out.push_back(slots_.at(i));
  return out;
}

}  // namespace jq
