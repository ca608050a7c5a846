#include "media/RecorderSession.h"

#include <chrono>
#include <thread>

#include "media/MediaError.h"

namespace jqfile::media {

namespace {

constexpr int32_t kCacheSize = 32 * 1024 * 1024;
constexpr uint64_t kMaxQueued = kCacheSize / 2;
constexpr size_t kFrameHeaderSize = 12;
constexpr size_t kContainerHeaderSize = 80;
constexpr size_t kMaxVideoRecord = 0x200000;  // an index entry's size field holds less

void PutLe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

RecorderSession::RecorderSession(const std::string &path) : path_(path) {
  writer_ = JQFile_InitWriter();
  if (writer_ == nullptr) throw MediaError("out of memory");
  if (JQFile_SetCacheBufferSize(writer_, kCacheSize) != 0 ||
      JQFile_RegWriteFileCB(writer_, &RecorderSession::OnFile, reinterpret_cast<uintptr_t>(this)) != 0 ||
      JQFile_StartWrite(writer_, path.c_str()) != 0) {
    JQFile_ReleaseWriter(writer_);
    throw MediaError(path + ": the writer could not start (name too long, or out of memory)");
  }
  queuedOf_.push_back(0);
}

RecorderSession::~RecorderSession() { JQFile_ReleaseWriter(writer_); }

int32_t JQ_CALL RecorderSession::OnFile(const char *, int32_t status, const WriteInfo *,
                                        uintptr_t user) {
  auto *self = reinterpret_cast<RecorderSession *>(user);
  std::lock_guard<std::mutex> hold(self->mutex_);
  if (status == 1) ++self->opened_;
  if (status == 2 || status == -2) ++self->closed_;
  if (status < 0 && self->failure_ == 0) self->failure_ = status;
  self->changed_.notify_all();
  return 0;
}

void RecorderSession::CheckFailure() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (failure_ == -1) throw MediaError(path_ + ": cannot create the file");
  if (failure_ == -2) throw MediaError(path_ + ": writing failed (disk full, or the file reached 4 GiB)");
}

// Record bytes the writer took out of the cache: all of the closed files',
// and what the open file holds. A count read while a file changes may come
// out low (never high by more than an index), which only makes the pacing
// wait a little longer.
uint64_t RecorderSession::BytesWritten() {
  size_t opened = 0;
  size_t closed = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    opened = opened_;
    closed = closed_;
  }
  uint64_t written = 0;
  for (size_t i = 0; i < closed && i < queuedOf_.size(); ++i) written += queuedOf_[i];
  if (opened > closed) {
    WriteInfo info{};
    JQFile_GetWriteInfo(writer_, &info);
    if (info.bytesWritten > kContainerHeaderSize) written += info.bytesWritten - kContainerHeaderSize;
  }
  return written;
}

void RecorderSession::InputVideo(const uint8_t *payload, size_t size, bool key,
                                 uint32_t frameNumber, uint32_t typeCode) {
  size_t length = kFrameHeaderSize + size;
  if (length >= kMaxVideoRecord) {
    throw MediaError("a frame of " + std::to_string(size) +
                     " bytes is larger than a recording can hold (2 MiB a frame)");
  }
  record_.resize(length);
  record_[0] = 0;
  record_[1] = 0;
  record_[2] = 1;
  record_[3] = key ? 14 : 11;
  PutLe32(&record_[4], static_cast<uint32_t>(size));
  PutLe32(&record_[8], frameNumber);
  std::copy(payload, payload + size, record_.begin() + kFrameHeaderSize);
  // Keep the cache from overflowing: it would discard the oldest frames.
  for (;;) {
    uint64_t written = BytesWritten();
    if (written >= bytesQueued_ || bytesQueued_ - written + length <= kMaxQueued) break;
    CheckFailure();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CheckFailure();
  if (JQFile_InputFrame(writer_, record_.data(), static_cast<int32_t>(length), typeCode) != 0) {
    throw MediaError(path_ + ": the writer refused a frame");
  }
  bytesQueued_ += length;
  queuedOf_.back() += length;
}

void RecorderSession::ChangeFile(const std::string &path) {
  // The writer takes the new name at its next wake: every frame queued for
  // the current file must be in it first, or it would open the new file
  // with them (or, before it opened the current file, give that one the new
  // name).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    CheckFailure();
    bool open = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open = opened_ >= queuedOf_.size();
    }
    if (open && BytesWritten() >= bytesQueued_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      throw MediaError(path_ + ": the writer did not write the file's frames");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (JQFile_StartWrite(writer_, path.c_str()) != 0) {
    throw MediaError(path + ": the writer could not change to it (name too long)");
  }
  path_ = path;
  queuedBefore_ = bytesQueued_;
  queuedOf_.push_back(0);
}

void RecorderSession::Finish() {
  size_t files = queuedOf_.size();
  std::unique_lock<std::mutex> hold(mutex_);
  // A stop that overtakes a file change makes the writer drain the frames
  // into the file it has open: the last file must be open first.
  if (!changed_.wait_for(hold, std::chrono::minutes(1),
                         [this, files] { return opened_ >= files || failure_ != 0; })) {
    throw MediaError(path_ + ": the writer did not open the file");
  }
  hold.unlock();
  JQFile_StopWrite(writer_);
  hold.lock();
  if (!changed_.wait_for(hold, std::chrono::minutes(5), [this, files] { return closed_ >= files || failure_ == -1; })) {
    throw MediaError(path_ + ": the writer did not close the file");
  }
  hold.unlock();
  CheckFailure();
}

}  // namespace jqfile::media
