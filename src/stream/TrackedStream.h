// A read stream that keeps its own position instead of asking the C
// library for it. Asked while the file grows under a buffer that a short
// read at the old end filled, some runtimes' ftell answers a position far
// off (one reckons that a whole buffer was read); the stream reader follows
// files that a recorder still writes, and takes every record's offset from
// the position.
#ifndef JQ_STREAM_TRACKEDSTREAM_H_
#define JQ_STREAM_TRACKEDSTREAM_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/File.h"

namespace jq {

class CTrackedStream final : public CStream {
 public:
  // Null when `inner` is.
  static std::unique_ptr<CStream> Wrap(std::unique_ptr<CStream> inner) {
    if (!inner) return nullptr;
    return std::unique_ptr<CStream>(new CTrackedStream(std::move(inner)));
  }

  size_t Read(void* dst, size_t size) override {
    const size_t got = inner_->Read(dst, size);
    if (position_ >= 0) position_ += static_cast<int64_t>(got);
    return got;
  }
  size_t Write(const void*, size_t) override { return 0; }  // reading only
  bool Seek(int64_t offset, SeekFrom from) override {
    if (from == SeekFrom::kCurrent) {
      if (position_ < 0) return false;
      offset += position_;
      from = SeekFrom::kBegin;
    }
    if (!inner_->Seek(offset, from)) {
      position_ = -1;
      return false;
    }
    // After a seek the runtime's buffer is empty and its position exact.
    position_ = from == SeekFrom::kBegin ? offset : inner_->Tell();
    return true;
  }
  int64_t Tell() override { return position_; }
  bool Flush() override { return true; }

 private:
  explicit CTrackedStream(std::unique_ptr<CStream> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<CStream> inner_;
  int64_t position_ = 0;  // -1 after a failed seek
};

}  // namespace jq

#endif  // JQ_STREAM_TRACKEDSTREAM_H_
