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
}

RecorderSession::~RecorderSession() { JQFile_ReleaseWriter(writer_); }

int32_t JQ_CALL RecorderSession::OnFile(const char *, int32_t status, const WriteInfo *,
                                        uintptr_t user) {
  auto *self = reinterpret_cast<RecorderSession *>(user);
  std::lock_guard<std::mutex> hold(self->mutex_);
  if (status == JQ_FILE_OPENED) self->opened_ = true;
  if (status == JQ_FILE_CLOSED) self->closed_ = true;
  if (status < 0 && self->failure_ == 0) self->failure_ = status;
  if (status == JQ_FILE_WRITE_FAILED) self->closed_ = true;
  self->changed_.notify_all();
  return 0;
}

void RecorderSession::CheckFailure() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (failure_ == JQ_FILE_OPEN_FAILED) throw MediaError(path_ + ": cannot create the file");
  if (failure_ == JQ_FILE_WRITE_FAILED) throw MediaError(path_ + ": writing failed (disk full, or the file reached 4 GiB)");
}

uint64_t RecorderSession::BytesWritten() {
  WriteInfo info{};
  JQFile_GetWriteInfo(writer_, &info);
  return info.bytesWritten > kContainerHeaderSize ? info.bytesWritten - kContainerHeaderSize : 0;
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
  while (bytesQueued_ - BytesWritten() + length > kMaxQueued) {
    CheckFailure();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CheckFailure();
  if (JQFile_InputFrame(writer_, record_.data(), static_cast<int32_t>(length), typeCode) != 0) {
    throw MediaError(path_ + ": the writer refused a frame");
  }
  bytesQueued_ += length;
}

void RecorderSession::Finish() {
  JQFile_StopWrite(writer_);
  std::unique_lock<std::mutex> hold(mutex_);
  if (!changed_.wait_for(hold, std::chrono::minutes(5), [this] { return closed_; })) {
    throw MediaError(path_ + ": the writer did not close the file");
  }
  hold.unlock();
  CheckFailure();
}

}  // namespace jqfile::media
