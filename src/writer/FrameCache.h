// The frame cache between the host's thread and the writer thread: one byte
// buffer used as a ring, and a first-in-first-out ring of descriptors saying
// where each queued frame lies.
//
// Placement: a lap of frames lies back to back from offset 0. The queue
// holds at most two laps; when the oldest and newest descriptors carry the
// same lap flag the frames form one run from the oldest frame up to the
// tail, otherwise the newer lap runs from 0 up to the tail, in front of the
// oldest frame. A new frame may use the end of a single run up to the last
// byte of the capacity, but a frame placed in front of the oldest frame must
// end strictly before it. When a frame does not fit, the oldest frames are
// discarded (without report) until it does; an empty cache restarts at 0.
//
// Threads: InputFrame and SetCacheBufferSize on the host's threads,
// TakeFrame* and ReserveFrames/ReleaseFrames on the writer thread. The lock
// guards the descriptors, never a copy of frame bytes:
// - InputFrame reserves its place under the lock, copies the frame into the
//   ring without it, and publishes the frame under the lock again (setting
//   the wake event there). A frame not yet published is not handed out.
// - ReserveFrames hands the writer thread every published frame queued (up
//   to a byte budget) where it lies in the ring; the writer copies them out
//   without the lock and ReleaseFrames removes them. TakeFrame copies one
//   frame into the scratch buffer under the lock.
// A frame being copied in or out is never discarded or overwritten: a host
// that needs its room waits for one change (a publish or a release), then
// chooses its place afresh, discarding the oldest frames if the cache now
// allows it. While a host waits so, the writer thread is handed nothing
// new. A host copy is a memcpy; the writer thread writes handed-out frames
// to the file straight from the ring, in one gather write a hand-out (at
// most 1 MiB, a quarter of the capacity and half of the room still free),
// and releases them before it writes the sidecar groups they complete, so
// a host waits at most for the write of one hand-out, never for the cache
// to drain.
// The writer thread resets the wake event only under the lock, so that no
// frame queued in between can be missed.
#ifndef JQ_WRITER_FRAMECACHE_H_
#define JQ_WRITER_FRAMECACHE_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/AlignedBuffer.h"
#include "platform/Sync.h"
#include "writer/PagePopulator.h"

namespace jq {

// The descriptor of one queued frame (16 bytes).
struct CacheSlot {
  uint32_t length = 0;       // the frame's bytes, its header included
  uint32_t offset = 0;       // where the frame starts in the buffer
  uint32_t streamParam = 0;  // the value the host passed with the frame
  uint8_t lap = 0;           // flips each time placement goes back to 0
  uint8_t reserved[3] = {};
};

// A first-in-first-out ring of descriptors: constant-time removal of the
// oldest, room doubled when full. Each descriptor carries a flag: whether
// its frame's bytes are all in place.
class CSlotRing {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  const CacheSlot& front() const { return slots_[head_]; }
  const CacheSlot& back() const { return slots_[(head_ + count_ - 1) & (slots_.size() - 1)]; }
  const CacheSlot& at(size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  bool ready(size_t i) const { return ready_[(head_ + i) & (slots_.size() - 1)] != 0; }
  void SetReady(size_t i) { ready_[(head_ + i) & (slots_.size() - 1)] = 1; }

  // Makes sure one more descriptor fits; may throw std::bad_alloc.
  void ReserveOne();
  // After ReserveOne() since the last push.
  void push_back(const CacheSlot& slot, bool isReady = true) {
    assert(count_ < slots_.size());
    const size_t at = (head_ + count_) & (slots_.size() - 1);
    slots_[at] = slot;
    ready_[at] = isReady ? 1 : 0;
    ++count_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }
  void clear() {
    head_ = 0;
    count_ = 0;
  }

 private:
  std::vector<CacheSlot> slots_;  // a power of two in size, or empty
  std::vector<uint8_t> ready_;    // as large as slots_
  size_t head_ = 0;
  size_t count_ = 0;
};

// A frame handed to the writer thread where it lies in the ring.
struct ReservedFrame {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t param = 0;
  uint64_t seq = 0;  // its number (see ReservationMark)
};

class CFrameCache {
 public:
  static constexpr int32_t kMinCapacity = 512000;
  static constexpr int32_t kDefaultScratchSize = 51200;
  // Bytes allocated beyond the usable size of the buffer and of the scratch.
  static constexpr size_t kSlack = 100;

  // `wakeEvent` is set each time a frame is queued; it must outlive the cache.
  // Starts with a capacity of 512000 bytes.
  explicit CFrameCache(CEvent& wakeEvent);
  ~CFrameCache();

  CFrameCache(const CFrameCache&) = delete;
  CFrameCache& operator=(const CFrameCache&) = delete;

  // Sets the capacity to `size` bytes, at least 512000. The cache never
  // shrinks: a smaller size changes nothing while a buffer exists; an equal
  // size replaces the buffer by a fresh one. Replacing drops every queued
  // frame. The buffer's pages get their memory now, not in the copies of
  // InputFrame: the first kPopulatedAtOnce bytes before the return, the
  // rest on a thread of the cache's own where the system allows (Linux),
  // so that sizing a cache for a whole recording does not wait for all of
  // it. 0, or -1 when the buffer cannot be allocated or the system refuses
  // memory for its pages at once (then every frame is refused until a
  // later call succeeds).
  int32_t SetCacheBufferSize(int32_t size);
  // Bytes of a new buffer given their memory before SetCacheBufferSize
  // returns.
  static constexpr size_t kPopulatedAtOnce = size_t{8} << 20;
  // Waits until the buffer's pages all have their memory (tests).
  void WaitForPages();

  // Queues a copy of one whole frame record. Refused with -1 (nothing queued,
  // the event not set): a null frame, a length that is not that of one whole
  // record (at least 12 bytes, start code 00 00 01, header length + 12 ==
  // `length`), a video record that an index entry cannot describe (0x200000
  // bytes or more), any record larger than the readers read (64 MiB, the
  // bound of an audio record), a frame larger than the capacity, or no
  // buffer.
  int32_t InputFrame(const uint8_t* frame, int32_t length, uint32_t streamParam);

  // Takes the oldest frame out into the scratch buffer. True when a frame
  // was taken: *frameOut points at it (valid until the next take) with
  // *lengthOut bytes and its *paramOut. False when the cache is empty, has no
  // buffer, or no scratch buffer could be allocated (the frame stays queued).
  bool TakeFrame(const uint8_t** frameOut, uint32_t* lengthOut, uint32_t* paramOut);

  // No bound on the frames handed out or taken.
  static constexpr uint64_t kNoBound = ~uint64_t{0};

  // TakeFrame, except that when no frame is taken and `stillIdle()` holds,
  // both checked under the cache lock, the wake event is reset. Only a
  // frame numbered below `before` is taken.
  template <typename Idle>
  bool TakeFrameOrIdle(const uint8_t** frameOut, uint32_t* lengthOut, uint32_t* paramOut,
                       Idle stillIdle, uint64_t before = kNoBound) {
    CScopedLock hold(lock_);
    if (TakeLocked(frameOut, lengthOut, paramOut, before)) return true;
    if (stillIdle()) wakeEvent_.Reset();
    return false;
  }

  // Appends to `out` the oldest published frames, where they lie in the
  // ring, as many as are queued in a row whose lengths add up to at most
  // `budget` bytes and half of the room still free (always the first one,
  // whatever its size), and only frames numbered below `before`. They stay
  // queued, and their bytes untouched, until ReleaseFrames; meanwhile no
  // other frame is handed out. When none is handed out and `stillIdle()`
  // holds, both checked under the lock, the wake event is reset. Returns
  // the count appended. Writer thread only.
  template <typename Idle>
  size_t ReserveFrames(std::vector<ReservedFrame>& out, size_t budget, Idle stillIdle,
                       uint64_t before = kNoBound) {
    CScopedLock hold(lock_);
    const size_t count = ReserveLocked(out, budget, before);
    if (count == 0 && stillIdle()) wakeEvent_.Reset();
    return count;
  }
  // Ends the last ReserveFrames: its first `consumed` frames leave the
  // queue (the stream parameters of the last video and audio frame among
  // them become lastVideoParam() and lastAudioParam()); the others stay
  // queued, oldest first, as if never handed out.
  void ReleaseFrames(size_t consumed);

  // Resets the wake event when `stillIdle()` holds under the cache lock.
  // A thread that changes what `stillIdle` tests and then calls Wake() can
  // therefore never have its wake-up swallowed.
  template <typename Idle>
  void ResetWakeIf(Idle stillIdle) {
    CScopedLock hold(lock_);
    if (stillIdle()) wakeEvent_.Reset();
  }

  // Sets the wake event under the cache lock.
  void Wake();
  // Whether the cache's own event exists (CEvent::Ready).
  bool EventsReady() { return changed_.Ready(); }

  // Stream parameters of the video and audio frames taken most recently;
  // read by the taking thread.
  uint32_t lastVideoParam() const { return lastVideoParam_; }
  uint32_t lastAudioParam() const { return lastAudioParam_; }

  bool HasFrames() const;

  // Frames are numbered in the order their places are reserved. The number
  // the next reserved frame gets: every frame reserved so far (queued, or
  // still being copied in) has a smaller one.
  uint64_t ReservationMark() const;
  // True while a frame numbered below `mark` is still queued (neither written
  // out nor discarded), published or not. After a hand-out found
  // nothing and reset the wake, such a frame's publish wakes the writer.
  bool Owes(uint64_t mark) const;

  // Inspection.
  int32_t capacity() const;
  int32_t scratchSize() const;
  bool HasBuffer() const;
  std::vector<CacheSlot> QueuedSlots() const;

 private:
  bool TakeLocked(const uint8_t** frameOut, uint32_t* lengthOut, uint32_t* paramOut,
                  uint64_t before = kNoBound);
  size_t ReserveLocked(std::vector<ReservedFrame>& out, size_t budget, uint64_t before);
  // Releases the lock until no frame is being copied in or out, then takes
  // it again. REQUIRES: the lock held.
  void WaitForCopiesLocked();
  // Releases the lock until the next publish or release (or the guard
  // bound), then takes it again. While it waits the writer thread is handed
  // nothing new. REQUIRES: the lock held.
  void WaitForChangeLocked();
  // A frame was published or released: wakes the threads in
  // WaitForChangeLocked. REQUIRES: the lock held.
  void NoteChangeLocked();
  // True when the oldest queued frame may be discarded now.
  bool HeadDiscardable() const { return reserved_ == 0 && slots_.ready(0); }

  CEvent& wakeEvent_;
  mutable CLock lock_;
  CSlotRing slots_;
  int32_t capacity_ = 0;
  CAlignedBuffer buffer_;
  // Gives the buffer's pages beyond kPopulatedAtOnce their memory.
  CPagePopulator populator_;
  int32_t scratchSize_ = 0;
  CAlignedBuffer scratch_;
  // SetCacheBufferSize asks for a fresh scratch buffer; the writer thread may
  // still be using the old one, so the next take replaces it.
  bool scratchStale_ = false;
  uint32_t lastVideoParam_ = 0;
  uint32_t lastAudioParam_ = 0;
  // Frames at the front of the queue handed out by ReserveFrames.
  size_t reserved_ = 0;
  // Frames reserved by InputFrame whose bytes are still being copied in.
  size_t copyingIn_ = 0;
  // Counts every publish and release, so that a waiter sees one go by.
  static constexpr uint32_t kChangeWaitMs = 100;
  uint64_t changes_ = 0;
  CEvent changed_;
  int changeWaiters_ = 0;
  // Waiters released by the last change that have not yet left: until they
  // have, nobody resets changed_ (a waiter must not sleep through its wake).
  int wakesOwed_ = 0;
  // The writer thread was handed nothing because a host waited.
  bool handOutDeclined_ = false;
  // The number of the frame at the front of the queue; frames are numbered
  // as they are reserved, so that a host finds its own to publish.
  uint64_t frontSeq_ = 0;
};

}  // namespace jq

#endif  // JQ_WRITER_FRAMECACHE_H_
