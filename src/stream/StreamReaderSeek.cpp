// Positions and seeking. A stream has no index: every seek turns its
// argument into a byte offset and moves forward from there to the next key
// frame, which the next forward read delivers first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/Results.h"
#include "format/FrameHeader.h"
#include "stream/StreamReader.h"
#include "stream/StreamScanner.h"

namespace jq {
namespace {

// A seek's first search block; most boundaries lie within one record.
constexpr size_t kFirstSeekBlock = 16 * 1024;
// Records up to this size are read through rather than hopped over header
// by header: a read of one header costs about as much as copying 10 to
// 17 KiB more in a read of this machine's page cache.
constexpr uint64_t kReadThroughLimit = 12 * 1024;

}  // namespace

int32_t CStreamReader::GetPosition(uint32_t* outMs) {
  if (!file_ || positionValid_ == 0) return kStreamClosed;
  if (outMs != nullptr) *outMs = positionMs_;
  return 0;
}

int32_t CStreamReader::SeekToOffset(uint32_t offset) {
  if (!file_) return kStreamClosed;
  return SeekKeyFrameFrom(offset);
}

int32_t CStreamReader::SetPosition(float position) {
  if (!file_) return kStreamClosed;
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
  if (!file_) return kStreamClosed;
  if (offset >= fileSize_) return kBeyondEnd;
  seekRecordOffset_ = -1;
  DropReadAhead();
  if (buffer_.empty() && !EnsureScanRoom(curFileSize_)) return kNoKeyFrame;
  if (sharedFile_) return SeekKeyFrameWithReads(offset);
  SettlePosition();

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

void CStreamReader::LearnKeyFrame(uint32_t frameNo, uint64_t size) {
  if (hints_.haveKey && frameNo != hints_.keyNo) {
    uint32_t a = frameNo > hints_.keyNo ? frameNo - hints_.keyNo : hints_.keyNo - frameNo;
    uint32_t b = hints_.interval;
    while (b != 0) {
      const uint32_t r = a % b;
      a = b;
      b = r;
    }
    hints_.interval = a;
    ++hints_.gaps;
  }
  const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(size, kMaxPlausibleLength));
  // A running mean that follows the recent key frames.
  hints_.keyBytes = hints_.haveKey ? hints_.keyBytes - hints_.keyBytes / 4 + bytes / 4 : bytes;
  hints_.haveKey = true;
  hints_.keyNo = frameNo;
}

uint64_t CStreamReader::ExpectedBytesToKeyEnd(uint32_t nextNo) const {
  // Two gaps at least: the gap between two key frames alone is often a
  // multiple of the interval.
  if (!hints_.haveKey || hints_.interval < 2 || hints_.gaps < 2 || hints_.otherCount == 0) {
    return 0;
  }
  const int64_t interval = hints_.interval;
  const int64_t phase =
      ((static_cast<int64_t>(nextNo) - static_cast<int64_t>(hints_.keyNo)) % interval + interval) %
      interval;
  const uint64_t before = phase == 0 ? 0 : static_cast<uint64_t>(interval - phase);
  const uint64_t mean = hints_.otherBytes / hints_.otherCount;
  if (mean > kReadThroughLimit) return 0;
  // A little more than the means: a read that falls short costs one more
  // read (of exactly the rest, once the key frame's header is in), one
  // that goes too far the bytes it reads in vain.
  const uint64_t bytes = before * mean + hints_.keyBytes;
  return bytes + bytes / 32 + 512;
}

int32_t CStreamReader::SeekKeyFrameWithReads(uint64_t offset) {
  // The search: the first record boundary at or after `offset`, in blocks
  // that start small (the boundary is rarely far) and double. A boundary
  // whose 44 bytes do not fit a block is looked at again in the next one.
  constexpr size_t kKeep = kExtendedHeaderSize;
  uint8_t* buf = buffer_.data();
  int64_t blockStart = static_cast<int64_t>(offset);
  size_t got = 0;
  int64_t at = -1;
  const size_t maxBlock = ScanBlockSize();
  for (size_t block = std::min(kFirstSeekBlock, maxBlock);; block = GrowBlock(block, maxBlock)) {
    if (!sharedFile_->ReadAt(static_cast<uint64_t>(blockStart), buf, block, &got) ||
        got < kFrameHeaderSize) {
      return kNoKeyFrame;
    }
    const bool lastBlock = got < block;
    const size_t limit = lastBlock ? got : got - (kKeep - 1);
    const size_t i = NextBoundary(buf, 0, got, BoundaryKind::kAnyRecord);
    if (i < limit) {
      at = blockStart + static_cast<int64_t>(i);
      break;
    }
    if (lastBlock) return kNoKeyFrame;
    blockStart += static_cast<int64_t>(limit);
  }

  // The chain of records from there to the first key frame. Headers inside
  // the block come from it. Past it, a new block from the next header, as
  // long as the hints expect the rest up to the end of the key frame to be;
  // without hints, a block of 16 KiB after small records, and after large
  // ones a read of the next header alone. Records too large to be read
  // through are always hopped over by their headers.
  auto inBlock = [&](int64_t from, uint64_t size) {
    return from >= blockStart &&
           static_cast<uint64_t>(from - blockStart) + size <= static_cast<uint64_t>(got);
  };
  FrameHeader header;
  uint64_t lastSize = 0;
  bool haveVideoNo = false;
  uint32_t lastVideoNo = 0;
  for (;;) {
    uint8_t head[kFrameHeaderSize];
    if (!inBlock(at, kFrameHeaderSize)) {
      const uint64_t expected = haveVideoNo ? ExpectedBytesToKeyEnd(lastVideoNo + 1) : 0;
      if (expected != 0 || lastSize <= kFirstSeekBlock / 4) {
        const size_t want =
            expected == 0 ? kFirstSeekBlock
                          : static_cast<size_t>(std::clamp<uint64_t>(expected, kFrameHeaderSize, maxBlock));
        blockStart = at;
        if (!sharedFile_->ReadAt(static_cast<uint64_t>(at), buf, std::min(want, maxBlock), &got)) {
          return kNoKeyFrame;
        }
      }
      if (!inBlock(at, kFrameHeaderSize)) {
        size_t n = 0;
        if (!sharedFile_->ReadAt(static_cast<uint64_t>(at), head, sizeof head, &n) ||
            n < sizeof head) {
          return kNoKeyFrame;
        }
      }
    }
    if (inBlock(at, kFrameHeaderSize)) std::memcpy(head, buf + (at - blockStart), sizeof head);
    if (!HasStartCode(head)) return kNoKeyFrame;
    header = FrameHeader::DecodeFrom(head);
    if (IsKeyTypeIgnoringTopBit(header.type)) break;
    lastSize = header.RecordSize();
    if (header.IsVideo()) {
      haveVideoNo = true;
      lastVideoNo = header.frameNo;
      hints_.otherBytes += lastSize;
      if (++hints_.otherCount >= 4096) {  // the recent records count most
        hints_.otherBytes /= 2;
        hints_.otherCount /= 2;
      }
    }
    int64_t next = at + static_cast<int64_t>(header.RecordSize());
    // The chain ends at the end of the file as measured; a file that is
    // still being written may go on.
    if (next >= curFileSize_ && !(Remeasure() && next < curFileSize_)) return kNoKeyFrame;
    at = next;
  }

  deferredPosition_ = at;
  nextFrameNo_ = header.frameNo;
  // The key record, read whole for the next forward read; one that runs past
  // the end of the file is left to that read to deal with.
  const uint64_t size = header.RecordSize();
  if (static_cast<uint64_t>(at) + size > static_cast<uint64_t>(curFileSize_) ||
      size > kMaxUnindexedRecordSize) {
    return 0;
  }
  LearnKeyFrame(header.frameNo, size);
  size_t index = 0;
  if (inBlock(at, kFrameHeaderSize) &&
      static_cast<uint64_t>(at - blockStart) + size <= bufferCapacity_) {
    // Left where it lies in the block; a part past the block's end is read
    // right after it.
    index = static_cast<size_t>(at - blockStart);
    if (!inBlock(at, size)) {
      const size_t rest = static_cast<size_t>(static_cast<uint64_t>(index) + size - got);
      size_t n = 0;
      if (!sharedFile_->ReadAt(static_cast<uint64_t>(blockStart) + got, buf + got, rest, &n) ||
          n != rest) {
        return 0;
      }
    }
  } else {
    size_t n = 0;
    if (!EnsureBuffer(header.length) ||
        !sharedFile_->ReadAt(static_cast<uint64_t>(at), buffer_.data(), static_cast<size_t>(size), &n) ||
        n != size) {
      return 0;
    }
  }
  seekRecordOffset_ = at;
  seekRecordLength_ = static_cast<uint32_t>(size);
  seekRecordIndex_ = index;
  return 0;
}

}  // namespace jq
