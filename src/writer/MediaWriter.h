// The object behind a writer handle: the frame cache that the host fills, and
// the writer thread that writes the cached frames into container files.
//
// Threads: the host calls the public operations (one producer at a time, as
// a rule); the writer thread, started by the first StartWrite and stopped by
// the destructor, runs every wake and every callback. A wake that opens or
// closes a file, or waits for a file's first key frame, handles at most one
// frame; once a file is under way a wake writes the frames queued, in
// order, straight from the cache. A file change (a further StartWrite)
// belongs between the frames queued before it and those after it: the old
// file receives every frame queued before it, however far the thread is
// behind, and the change is made at the first frame after it (a predicted
// frame there still ends the old file; the new file starts at a key frame).
// The callback must not destroy its own writer.
//
// Frames reach the system at the end of every turn of the writer thread
// (where the file's stream keeps a buffer of its own, as on Windows, at
// least before every 20th index entry) and, whatever the bitrate, once the
// thread has found the cache empty for kIdleFlushMs: a killed process
// loses what was queued and at most that moment's frames. An output file
// that cannot be created is retried after a pause that doubles from
// kFirstRetryMs to kMaxRetryMs, one status -1 per attempt; StartWrite
// starts the pauses over.
#ifndef JQ_WRITER_MEDIAWRITER_H_
#define JQ_WRITER_MEDIAWRITER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"
#include "container/ContainerWriter.h"
#include "platform/File.h"
#include "platform/Sync.h"
#include "writer/FrameCache.h"

namespace jq {

class CMediaWriter {
 public:
  // Names of this many characters or more are refused.
  static constexpr size_t kMaxNameLength = 260;
  static constexpr uint32_t kIdleFlushMs = 100;
  static constexpr uint32_t kFirstRetryMs = 4;
  static constexpr uint32_t kMaxRetryMs = 1024;

  // `initialIndexCapacity`: the index room of every file after its open
  // (the fuzz target starts small to reach the index's growth at once).
  explicit CMediaWriter(CFileSystem& fileSystem = DefaultFileSystem(),
                        uint32_t initialIndexCapacity = CContainerWriter::kInitialIndexCapacity);
  // Stops the writer thread (the wake in progress completes), finalizes the
  // open file without callback; queued frames are lost.
  virtual ~CMediaWriter();

  CMediaWriter(const CMediaWriter&) = delete;
  CMediaWriter& operator=(const CMediaWriter&) = delete;

  int32_t SetCacheBufferSize(int32_t size);
  int32_t RegWriteFileCB(WriteFileCallback callback, uintptr_t user);
  // Names the next output file and starts the writer thread on first use
  // (decided under the state lock: one thread per writer, whatever the
  // callers do). The file is opened at the next wake (the next frame or
  // StopWrite). -1 for a null name, one of 260 characters or more, or a
  // thread that could not be started.
  int32_t StartWrite(const char* name);
  int32_t InputFrame(const uint8_t* frame, int32_t length, uint32_t streamParam);
  int32_t GetWriteInfo(WriteInfo* out);
  // The thread writes what is queued into the current file, then closes it
  // (status 2) once every frame reserved before the stop is written (or
  // discarded by a full cache), also one another thread was still copying
  // in. A file change still pending is carried out first: the frames
  // queued before its StartWrite end the old file, those after it go into
  // the new one (never opened when nothing is queued for it).
  int32_t StopWrite();

  // The cache, for tests and benchmarks.
  CFrameCache& cache() { return cache_; }
  // Whether a wake is due (the wake event set), for tests.
  bool WakePending() { return wakeEvent_.WaitFor(0); }

 private:
  struct Frame {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t param = 0;
    bool IsKey() const;
  };

  static void ThreadMain(void* arg);
  void WaitLoop();
  // After a failed open: pauses before the next attempt.
  void BackOff();
  // The cache stayed empty: the buffered frame data goes to the system.
  void FlushWhenIdle();
  void RunOneWake();
  void RunStoppingWake();
  // Handles a pending file change, while writing or (`stopping`) in the
  // drain after StopWrite: first the frames queued before the StartWrite go
  // into the open file, over as many wakes as they take; then the change
  // is made at the next frame. False when the wake ends there. A key frame
  // taken at the change is left in `frame` for the new file.
  bool RunFileChange(Frame& frame, bool& inHand, bool stopping);

  // Takes a frame numbered below `before`; when there is none and
  // `stillIdle` holds, resets the wake.
  template <typename Idle>
  bool TakeFrameOrIdle(Frame& frame, Idle stillIdle, uint64_t before = CFrameCache::kNoBound) {
    return cache_.TakeFrameOrIdle(&frame.data, &frame.length, &frame.param, stillIdle, before);
  }
  // A file open past its first key frame: writes the frames queued (up to
  // kBatchBytes, numbered below `before` and below the mark of a file
  // change requested meanwhile) straight from the cache's ring, in order,
  // in one gather write; then the sidecar groups they completed.
  // `stillIdle` as for TakeFrameOrIdle. False when nothing was handed out.
  template <typename Idle>
  bool WriteQueuedFrames(uint64_t before, Idle stillIdle);
  // With no file open nothing is to be done until the host names a file.
  void IdleWithoutFile();

  // Opens the requested file; reports status 1 or -1. True when it opened.
  bool OpenRequestedFile();
  // While stopping with no file open: opens the file of a request that the
  // stop overtook before this thread acted on it, when frames are queued.
  bool OpenOvertakenRequest();
  // The reservation marks of the last StopWrite and the last StartWrite.
  uint64_t StopMark();
  uint64_t RequestMark();
  // RequestMark() while a file change is pending, else kNoBound.
  uint64_t PendingChangeMark();
  // True while a frame reserved before `mark` is still queued: the drain or
  // the file change waits for it (its publish wakes the thread).
  bool OwesFramesBefore(uint64_t mark);
  // Marks every request made so far as acted on.
  void SettleRequests();
  // Destroys the file writer (finalizing the file); reports `status` unless 0.
  void CloseFile(int32_t status);
  void Notify(int32_t status);
  WriteInfo CurrentWriteInfo() const;
  // Writes a frame taken from the cache into the open file: frames before
  // the file's first key frame are dropped, that key frame brings the
  // header, and a failure closes the file with status -2.
  void WriteTakenFrame(const Frame& frame);
  // Appends and publishes the new byte count; true when all was written.
  bool AppendFrame(const Frame& frame);
  // AppendFrame in a lending window of its own: the record and a sidecar
  // group it completes are written before the return.
  bool WriteOneFrame(const Frame& frame);

  // The most bytes of frames handed out by one reservation of the cache.
  static constexpr size_t kBatchBytes = 1024 * 1024;

  CFileSystem& fileSystem_;
  const uint32_t initialIndexCapacity_;

  // Host settings, read by the writer thread.
  CLock stateLock_;
  WriteFileCallback callback_ = nullptr;  // guarded by stateLock_
  uintptr_t userValue_ = 0;               // guarded by stateLock_
  std::string fileName_;                  // guarded by stateLock_
  uint64_t requestSeq_ = 0;               // guarded by stateLock_; bumped by StartWrite
  // The cache's reservation mark when the last file was requested, and the
  // highest one a StopWrite noted: frames below it belong to the file open
  // at that moment.
  uint64_t requestMark_ = 0;  // guarded by stateLock_
  uint64_t stopMark_ = 0;     // guarded by stateLock_
  std::atomic<bool> newFileRequested_{false};
  std::atomic<bool> writing_{false};
  std::atomic<bool> threadAlive_{false};

  CEvent wakeEvent_;
  // Cuts a back-off pause short (StartWrite, StopWrite, the destructor).
  CEvent nudgeEvent_;
  std::atomic<bool> restartBackOff_{false};
  CFrameCache cache_;
  CThread thread_;

  // Writer thread only.
  std::vector<ReservedFrame> batch_;
  std::unique_ptr<CContainerWriter> fileWriter_;
  bool waitingForKeyFrame_ = true;
  std::string currentName_;
  // The last request number acted on: opened, failed to open, or left for
  // the next StartWrite by a stop that found nothing queued for its file.
  uint64_t settledSeq_ = 0;
  // The pause before the next open attempt; 0 while no open has failed.
  uint32_t retryMs_ = 0;
  bool openFailed_ = false;

  // bytesWritten of the current file; the other words of WriteInfo are 0.
  // Written by the writer thread after every frame and read by a host that
  // polls GetWriteInfo: on a cache line of its own, so that the polling does
  // not take away the lines of the writer thread's other members.
  alignas(64) std::atomic<uint32_t> bytesWritten_{0};
};

}  // namespace jq

#endif  // JQ_WRITER_MEDIAWRITER_H_
