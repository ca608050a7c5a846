#include "writer/MediaWriter.h"

#include <algorithm>
#include <cstring>

#include "core/Results.h"
#include "format/FrameHeader.h"

namespace jq {

bool CMediaWriter::Frame::IsKey() const {
  return data != nullptr && length > 3 && data[3] == kKeyFrameType;
}

CMediaWriter::CMediaWriter(CFileSystem& fileSystem, uint32_t initialIndexCapacity)
    : fileSystem_(fileSystem), initialIndexCapacity_(initialIndexCapacity), cache_(wakeEvent_) {}

CMediaWriter::~CMediaWriter() {
  threadAlive_ = false;
  if (thread_.Running()) {
    cache_.Wake();
    nudgeEvent_.Set();
    thread_.Join();
  }
  // Finalizes the open file; the host hears nothing of it.
  fileWriter_.reset();
}

int32_t CMediaWriter::SetCacheBufferSize(int32_t size) { return cache_.SetCacheBufferSize(size); }

int32_t CMediaWriter::RegWriteFileCB(WriteFileCallback callback, uintptr_t user) {
  CScopedLock hold(stateLock_);
  callback_ = callback;
  userValue_ = user;
  return kOk;
}

int32_t CMediaWriter::StartWrite(const char* name) {
  if (name == nullptr) return kRefused;
  const size_t length = strnlen(name, kMaxNameLength);
  if (length >= kMaxNameLength) return kRefused;
  // Frames reserved before this point belong to the file open now.
  const uint64_t mark = cache_.ReservationMark();
  CScopedLock hold(stateLock_);
  fileName_.assign(name, length);
  requestMark_ = mark;
  ++requestSeq_;
  newFileRequested_ = true;
  writing_ = true;
  restartBackOff_ = true;
  nudgeEvent_.Set();
  // Two starts at once: the lock lets only one of them see no thread.
  if (threadAlive_) return kOk;
  // A thread without its events would find every wait over at once and
  // spin: a start without them fails like a thread that cannot be created
  // (a later StartWrite tries again).
  if (!wakeEvent_.Ready() || !nudgeEvent_.Ready() || !cache_.EventsReady()) return kRefused;
  // Frames queued before the first start wait for the next frame or StopWrite.
  wakeEvent_.Reset();
  threadAlive_ = true;
  if (!thread_.Start(&CMediaWriter::ThreadMain, this)) {
    threadAlive_ = false;
    return kRefused;
  }
  return kOk;
}

int32_t CMediaWriter::InputFrame(const uint8_t* frame, int32_t length, uint32_t streamParam) {
  return cache_.InputFrame(frame, length, streamParam);
}

int32_t CMediaWriter::GetWriteInfo(WriteInfo* out) {
  if (out == nullptr) return kRefused;
  *out = CurrentWriteInfo();
  return kOk;
}

int32_t CMediaWriter::StopWrite() {
  {
    // Every frame reserved before the stop, even one still being copied in
    // by another thread, goes into the current file before it is closed.
    const uint64_t mark = cache_.ReservationMark();
    CScopedLock hold(stateLock_);
    stopMark_ = std::max(stopMark_, mark);
  }
  writing_ = false;
  nudgeEvent_.Set();
  // Set under the cache lock after the flag changed: a wake that is about
  // to go idle sees the change or leaves this wake-up standing.
  if (threadAlive_) cache_.Wake();
  return kOk;
}

WriteInfo CMediaWriter::CurrentWriteInfo() const {
  WriteInfo info{};
  info.bytesWritten = bytesWritten_.load(std::memory_order_acquire);
  return info;
}

void CMediaWriter::ThreadMain(void* arg) {
  auto* self = static_cast<CMediaWriter*>(arg);
  while (self != nullptr && self->threadAlive_) {
    try {
      self->WaitLoop();
    } catch (...) {
      // Exhausted memory or the like: drop this wake and go on waiting.
    }
  }
}

void CMediaWriter::WaitLoop() {
  while (threadAlive_) {
    if (fileWriter_ && fileWriter_->HasUnflushedData()) {
      // Frames keep coming as long as the event is found set: no extra
      // writes then.
      if (!wakeEvent_.WaitFor(kIdleFlushMs)) {
        FlushWhenIdle();
        continue;
      }
    } else {
      wakeEvent_.Wait();
    }
    if (!threadAlive_) return;
    openFailed_ = false;
    RunOneWake();
    if (openFailed_) BackOff();
  }
}

void CMediaWriter::BackOff() {
  if (restartBackOff_.exchange(false)) retryMs_ = 0;
  retryMs_ = retryMs_ == 0 ? kFirstRetryMs : std::min(retryMs_ * 2, kMaxRetryMs);
  nudgeEvent_.WaitFor(retryMs_);
  nudgeEvent_.Reset();
}

void CMediaWriter::FlushWhenIdle() {
  if (fileWriter_->FlushData()) return;
  IdleWithoutFile();
  CloseFile(kFileWriteFailed);
}

void CMediaWriter::IdleWithoutFile() {
  // Nothing to do until the host names a file (writing and a request).
  cache_.ResetWakeIf([this] { return !(writing_ && newFileRequested_); });
}

template <typename Idle>
bool CMediaWriter::WriteQueuedFrames(uint64_t before, Idle stillIdle) {
  batch_.clear();
  // Frames handed out keep their room from the hosts until their write is
  // done: in a small cache a turn takes a quarter of it at most.
  const size_t budget = std::min(kBatchBytes, static_cast<size_t>(cache_.capacity()) / 4);
  if (cache_.ReserveFrames(batch_, budget, stillIdle, before) == 0) return false;
  // A StartWrite made before the hand-out: the frames queued after it are
  // the next file's. (One made later has a mark past every frame handed
  // out.)
  const uint64_t end = std::min(before, PendingChangeMark());
  // The frames go to the data file from where they lie in the cache, in
  // one gather write, before they are released; the sidecar groups they
  // complete follow once they are released, so that a host that needs
  // their room waits for one write at most. No callback runs while frames
  // are handed out: a callback that queues a frame might have to wait for
  // their room.
  size_t consumed = 0;
  bool failed = false;
  const uint64_t start = fileWriter_->bytesWritten();
  fileWriter_->BeginLending();
  for (const ReservedFrame& reserved : batch_) {
    if (reserved.seq >= end) break;
    Frame frame;
    frame.data = reserved.data;
    frame.length = reserved.length;
    frame.param = reserved.param;
    ++consumed;
    if (!AppendFrame(frame)) {
      failed = true;
      break;
    }
  }
  if (!fileWriter_->EndLending()) failed = true;
  if (failed) {
    // The file ends at its last whole record (a full disk, a bound): the
    // frames handed out that did not land whole stay queued, for the file
    // the host names next, as frames queued after a failure do. The
    // callback comes after their release.
    fileWriter_->Finalize();
    const uint64_t kept = fileWriter_->bytesWritten();
    uint64_t at = start;
    size_t whole = 0;
    while (whole < consumed && (at += batch_[whole].length) <= kept) ++whole;
    cache_.ReleaseFrames(whole);
    IdleWithoutFile();
    CloseFile(kFileWriteFailed);
    return true;
  }
  cache_.ReleaseFrames(consumed);
  if (!fileWriter_->WriteDueGroups()) {
    IdleWithoutFile();
    CloseFile(kFileWriteFailed);
  }
  return true;
}

void CMediaWriter::RunOneWake() {
  if (!writing_) {
    RunStoppingWake();
    return;
  }
  Frame frame;
  bool inHand = false;
  if (newFileRequested_ && !RunFileChange(frame, inHand, false)) return;
  if (!fileWriter_) {
    // A failure closed the file: frames collect until the next StartWrite.
    IdleWithoutFile();
    return;
  }
  if (!inHand && !waitingForKeyFrame_) {
    WriteQueuedFrames(CFrameCache::kNoBound, [this] { return writing_.load(); });
    return;
  }
  if (!inHand && !TakeFrameOrIdle(frame, [this] { return writing_.load(); })) return;
  WriteTakenFrame(frame);
}

void CMediaWriter::RunStoppingWake() {
  auto stillIdle = [this] { return !writing_; };
  Frame frame;
  bool inHand = false;
  if (fileWriter_ && newFileRequested_) {
    // A file change that the stop overtook is carried out: the frames
    // queued after its StartWrite go into the new file.
    if (!RunFileChange(frame, inHand, true)) return;
  } else if (!fileWriter_ && !OpenOvertakenRequest()) {
    IdleWithoutFile();
    return;
  }
  if (!inHand && !waitingForKeyFrame_) {
    if (!WriteQueuedFrames(CFrameCache::kNoBound, stillIdle) && !OwesFramesBefore(StopMark())) {
      CloseFile(kFileClosed);
    }
    return;
  }
  if (!inHand && !TakeFrameOrIdle(frame, stillIdle)) {
    if (!OwesFramesBefore(StopMark())) CloseFile(kFileClosed);
    return;
  }
  // As while writing: a file without its header takes no frame before its
  // first key frame, and a failure is reported (a host that waits for the
  // file's close must not wait in vain).
  WriteTakenFrame(frame);
}

void CMediaWriter::WriteTakenFrame(const Frame& frame) {
  if (waitingForKeyFrame_) {
    if (!frame.IsKey()) return;  // dropped; the event stays set
    if (!fileWriter_->WriteHeader(frame.data, frame.length, cache_.lastVideoParam(),
                                  cache_.lastAudioParam())) {
      IdleWithoutFile();
      CloseFile(kFileWriteFailed);
      return;
    }
    waitingForKeyFrame_ = false;
  }
  if (!WriteOneFrame(frame)) {
    IdleWithoutFile();
    CloseFile(kFileWriteFailed);
  }
}

bool CMediaWriter::RunFileChange(Frame& frame, bool& inHand, bool stopping) {
  if (!fileWriter_) return OpenRequestedFile();
  // Reset the wake only in the mode the wake began in: a StopWrite or
  // StartWrite made meanwhile brings a wake of its own.
  auto stillIdle = [this, stopping] { return writing_.load() != stopping; };
  const uint64_t mark = RequestMark();
  if (OwesFramesBefore(mark)) {
    // The frames queued before StartWrite named the new file are the old
    // file's, key frames and predicted ones alike: a thread that fell
    // behind its host loses none of them at the change. (One still being
    // copied in brings the next wake with its publish.)
    if (waitingForKeyFrame_) {
      if (TakeFrameOrIdle(frame, stillIdle, mark)) WriteTakenFrame(frame);
    } else {
      WriteQueuedFrames(mark, stillIdle);
    }
    return false;
  }
  // The change is made at the first frame queued after StartWrite.
  if (!TakeFrameOrIdle(frame, stillIdle)) {
    // A frame reserved before the stop is still being copied in: it is
    // the next file's. Its publish brings the next wake.
    if (stopping && OwesFramesBefore(StopMark())) return false;
    // Nothing queued for the new file: the old one is closed now, and the
    // new one is opened with the next frame; after a stop it is never
    // opened, and frames queued from now on wait for the next StartWrite.
    CloseFile(kFileClosed);
    if (stopping) SettleRequests();
    return false;
  }
  inHand = true;
  if (!frame.IsKey()) {
    // The old file's last frame; dropped when that file has no header yet.
    inHand = false;
    if (!waitingForKeyFrame_ && !WriteOneFrame(frame)) {
      // Failed like any write: the old file is closed with what it holds.
      // The change stays pending, so the next wake opens the new file.
      CloseFile(kFileWriteFailed);
      return false;
    }
  }
  CloseFile(kFileClosed);
  return OpenRequestedFile();
}

// StartWrite, frames, then StopWrite before this thread got to open the
// file: without this the frames meant for the file would stay in the cache
// and the host would get no file at all.
bool CMediaWriter::OpenOvertakenRequest() {
  if (!newFileRequested_) return false;
  uint64_t seq = 0;
  {
    CScopedLock hold(stateLock_);
    seq = requestSeq_;
    if (seq == settledSeq_) return false;
  }
  if (!cache_.HasFrames()) {
    // The stop found nothing queued for the file: it is never opened, and
    // frames queued from now on wait for the next StartWrite.
    CScopedLock hold(stateLock_);
    settledSeq_ = seq;
    return false;
  }
  return OpenRequestedFile();
}

uint64_t CMediaWriter::StopMark() {
  CScopedLock hold(stateLock_);
  return stopMark_;
}

uint64_t CMediaWriter::RequestMark() {
  CScopedLock hold(stateLock_);
  return requestMark_;
}

uint64_t CMediaWriter::PendingChangeMark() {
  CScopedLock hold(stateLock_);
  return newFileRequested_ ? requestMark_ : CFrameCache::kNoBound;
}

bool CMediaWriter::OwesFramesBefore(uint64_t mark) {
  // The wake was reset (or left set) under the cache lock by the hand-out
  // that found nothing; the publish of any frame still owed comes after
  // that and sets it again.
  return cache_.Owes(mark);
}

void CMediaWriter::SettleRequests() {
  CScopedLock hold(stateLock_);
  settledSeq_ = requestSeq_;
}

bool CMediaWriter::OpenRequestedFile() {
  std::string name;
  uint64_t seq = 0;
  {
    CScopedLock hold(stateLock_);
    name = fileName_;
    seq = requestSeq_;
    settledSeq_ = seq;
  }
  auto writer = std::make_unique<CContainerWriter>(fileSystem_, initialIndexCapacity_);
  currentName_ = name;
  bytesWritten_ = 0;
  if (!writer->Open(name.c_str())) {
    // The request stays pending and the event set: the next wake retries,
    // after a pause.
    openFailed_ = true;
    Notify(kFileOpenFailed);
    return false;
  }
  restartBackOff_ = false;
  retryMs_ = 0;
  fileWriter_ = std::move(writer);
  Notify(kFileOpened);
  {
    // A StartWrite made meanwhile names yet another file: keep its request.
    CScopedLock hold(stateLock_);
    if (seq == requestSeq_) newFileRequested_ = false;
  }
  waitingForKeyFrame_ = true;
  return true;
}

void CMediaWriter::CloseFile(int32_t status) {
  if (fileWriter_) {
    fileWriter_->Finalize();
    // A close whose index or header did not get out is a write failure too;
    // the host hears it once, with the bytes the file really holds.
    if (fileWriter_->WriteFailed() && status != kFileNoNotice) status = kFileWriteFailed;
    bytesWritten_ = static_cast<uint32_t>(fileWriter_->bytesWritten());
  }
  fileWriter_.reset();
  if (status != kFileNoNotice) Notify(status);
  bytesWritten_ = 0;
}

void CMediaWriter::Notify(int32_t status) {
  WriteFileCallback callback = nullptr;
  uintptr_t user = 0;
  {
    CScopedLock hold(stateLock_);
    callback = callback_;
    user = userValue_;
  }
  if (callback == nullptr) return;
  const WriteInfo info = CurrentWriteInfo();
  callback(currentName_.c_str(), status, &info, user);
}

bool CMediaWriter::WriteOneFrame(const Frame& frame) {
  // A window of one frame: one write of its record, and of a group it
  // completes.
  fileWriter_->BeginLending();
  bool written = AppendFrame(frame);
  if (!fileWriter_->EndLending()) written = false;
  return fileWriter_->WriteDueGroups() && written;
}

bool CMediaWriter::AppendFrame(const Frame& frame) {
  // Only this thread changes the count: a plain store publishes it (a host
  // may poll it after every frame).
  uint32_t bytes = bytesWritten_.load(std::memory_order_relaxed);
  const int32_t written = fileWriter_->Append(frame.data, frame.length, &bytes);
  bytesWritten_.store(bytes, std::memory_order_release);
  return written >= 0 && static_cast<uint32_t>(written) == frame.length;
}

}  // namespace jq
