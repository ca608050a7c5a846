/*
 * Wraps each access unit in a record header and queues it in a CRecorder, turning the recorder's
 * refusals into CToolError. The constructor starts the first file, InputVideo adds to the current
 * one and ChangeFile moves to the next. Finish comes last: it waits for the close and reports its
 * failure, which the destructor does not do.
 */
#include "media/RecorderSession.h"

#include <algorithm>

#include "FileProbe.h"
#include "Tool.h"

namespace jqfile::media {

namespace {

constexpr size_t kMaxVideoRecord = 0x200000;  // an index entry's size field holds less

// Bytes are stored by shifting, so the order does not depend on the host: 0x00012345 becomes 45 23
// 01 00.
void PutLe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

RecorderSession::RecorderSession(const std::string &path) : path_(path) { recorder_.Start(path); }

RecorderSession::~RecorderSession() = default;

void RecorderSession::InputVideo(const uint8_t *payload, size_t size, bool key,
                                 uint32_t frameNumber, uint32_t typeCode) {
  size_t length = kRecordHeaderSize + size;
  // The header counts towards the limit. Throwing here leaves the recorder and the byte counts
  // unchanged.
  if (length >= kMaxVideoRecord) {
    throw CToolError("a frame of " + std::to_string(size) +
                     " bytes is larger than a recording can hold (2 MiB a frame)");
  }
  record_.resize(length);
  record_[0] = 0;
  record_[1] = 0;
  record_[2] = 1;
  record_[3] = key ? kKeyType : kPredictedType;
  // The size field holds the payload alone, without the header.
  PutLe32(&record_[4], static_cast<uint32_t>(size));
  PutLe32(&record_[8], frameNumber);
  std::copy(payload, payload + size, record_.begin() + kRecordHeaderSize);
  if (!recorder_.Input(record_.data(), static_cast<uint32_t>(length), typeCode)) {
    if (recorder_.failed()) {
      throw CToolError(path_ +
                       ": cannot be created or written (disk full, or the file reached 4 GiB)");
    }
    throw CToolError(path_ + ": the writer refused a frame");
  }
  // Only accepted records are counted, header included.
  bytesQueued_ += length;
}

void RecorderSession::ChangeFile(const std::string &path) {
  // The recorder lets the writer write every frame queued for the current
  // file before it names the next one.
  recorder_.Start(path);
  // Later error messages name the new file, and FileBytesQueued starts again from 0.
  path_ = path;
  queuedBefore_ = bytesQueued_;
}

void RecorderSession::Finish() {
  if (!recorder_.StopAndWait(5 * 60 * 1000)) {
    throw CToolError(recorder_.failed()
                         ? path_ + ": writing failed (disk full, or the file reached 4 GiB)"
                         : path_ + ": the writer did not close the file");
  }
}

}  // namespace jqfile::media
