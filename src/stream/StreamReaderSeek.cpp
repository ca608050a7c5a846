// Positions and seeking. A stream has no index: every seek turns its
// argument into a byte offset and moves forward from there to the next key
// frame, which the next forward read delivers first.
#include <cmath>
#include <cstdint>

#include "format/FrameHeader.h"
#include "stream/StreamReader.h"
#include "stream/StreamScanner.h"

namespace jq {
namespace {

constexpr int32_t kNotOpen = -5;
constexpr int32_t kNoKeyFrame = -7;
constexpr int32_t kBeyondEnd = -9;

}  // namespace

int32_t CStreamReader::GetPosition(uint32_t* outMs) {
  if (!file_ || positionValid_ == 0) return kNotOpen;
  if (outMs != nullptr) *outMs = positionMs_;
  return 0;
}

int32_t CStreamReader::SeekToOffset(uint32_t offset) {
  if (!file_) return kNotOpen;
  return SeekKeyFrameFrom(offset);
}

int32_t CStreamReader::SetPosition(float position) {
  if (!file_) return kNotOpen;
  // Fractions outside [0, 1) (and NaN) land at or beyond the end.
  double fraction = static_cast<double>(position);
  if (!(fraction >= 0.0 && fraction < 1.0)) return SeekKeyFrameFrom(fileSize_);
  double offset = std::trunc(static_cast<double>(fileSize_) * fraction);
  return SeekKeyFrameFrom(static_cast<uint64_t>(offset));
}

int32_t CStreamReader::SeekToSecond(uint32_t seconds) {
  int32_t spanSeconds = static_cast<int32_t>(lastMs_ - firstMs_) / 1000;
  int32_t s = static_cast<int32_t>(seconds);
  if (s > spanSeconds) s = spanSeconds;
  if (s < 0) s = 0;
  uint32_t offset = 0;
  if (spanSeconds > 0) {
    // The size is taken as a signed 32-bit value; a share of the whole span
    // gives the size itself, and so a target beyond the end.
    auto size = static_cast<int32_t>(static_cast<uint32_t>(fileSize_));
    double share = static_cast<double>(s) / spanSeconds * size;
    offset = static_cast<uint32_t>(static_cast<int64_t>(share));
  }
  return SeekToOffset(offset);
}

int32_t CStreamReader::SeekKeyFrameFrom(uint64_t offset) {
  nextFrameNo_ = kNoFrameNo;
  remeasured_ = false;
  if (!file_) return kNotOpen;
  if (offset >= fileSize_) return kBeyondEnd;
  if (buffer_.empty() && !EnsureScanRoom(curFileSize_)) return kNoKeyFrame;

  int64_t remembered = file_->Tell();
  auto fail = [&]() {
    file_->Seek(remembered < 0 ? 0 : remembered, SeekFrom::kBegin);
    return kNoKeyFrame;
  };

  ScanOptions options;
  options.kind = BoundaryKind::kAnyRecord;
  options.minRead = kFrameHeaderSize;
  int64_t at = ScanForward(*file_, buffer_.data(), ScanBlockSize(), static_cast<int64_t>(offset),
                           options, [](int64_t, const uint8_t*, size_t) { return true; });
  if (at < 0) return fail();

  // Walk the chain of records from the boundary found to the first key
  // frame; a broken chain ends the seek.
  for (;;) {
    uint8_t head[kFrameHeaderSize];
    if (ReadAt(*file_, at, head, sizeof head) < sizeof head &&
        !(Remeasure() && ReadAt(*file_, at, head, sizeof head) == sizeof head)) {
      return fail();
    }
    if (!HasStartCode(head)) return fail();
    FrameHeader header = FrameHeader::DecodeFrom(head);
    if (IsKeyTypeIgnoringTopBit(header.type)) {
      file_->Seek(at, SeekFrom::kBegin);
      nextFrameNo_ = header.frameNo;
      return 0;
    }
    int64_t next = at + static_cast<int64_t>(header.RecordSize());
    // The chain ends at the end of the file as measured; a file that is
    // still being written may go on.
    if (next >= curFileSize_ && !(Remeasure() && next < curFileSize_)) return fail();
    at = next;
  }
}

}  // namespace jq
