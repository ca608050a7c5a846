// Positions and seeking. A stream has no index: every seek turns its
// argument into a byte offset and moves forward from there to the next key
// frame, which the next forward read delivers first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/Results.h"
#include "format/FrameHeader.h"
#include "format/RecordChain.h"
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
  if (!source_.IsOpen() || positionValid_ == 0) return kStreamClosed;
  if (outMs != nullptr) *outMs = positionMs_;
  return kOk;
}

int32_t CStreamReader::SeekToOffset(uint32_t offset) {
  if (!source_.IsOpen()) return kStreamClosed;
  return SeekKeyFrameFrom(offset);
}

int32_t CStreamReader::SetPosition(float position) {
  if (!source_.IsOpen()) return kStreamClosed;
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
  if (hints_.haveKey) {
    const uint32_t off =
        bytes > hints_.keyBytes ? bytes - hints_.keyBytes : hints_.keyBytes - bytes;
    hints_.keyMiss = hints_.keyMiss - hints_.keyMiss / 4 + off / 4;
  }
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

int32_t CStreamReader::SeekKeyFrameFrom(uint64_t offset) {
  nextFrameNo_ = kNoFrameNo;
  source_.NewCall();
  if (!source_.IsOpen()) return kStreamClosed;
  if (offset >= fileSize_) return kBeyondEnd;
  // What the window holds may be stale; the seek reads afresh.
  source_.DropWindow();

  // The search: the first record boundary at or after `offset`, in blocks
  // that start small (the boundary is rarely far) and double. A boundary
  // whose 44 bytes do not fit a block is looked at again in the next one.
  constexpr size_t kKeep = kExtendedHeaderSize;
  int64_t blockStart = static_cast<int64_t>(offset);
  const uint8_t* buf = nullptr;  // the window's bytes from blockStart
  size_t got = 0;
  int64_t at = -1;
  // Blocks no larger than the file (3 MiB at most), as the searches read.
  const size_t maxBlock = static_cast<size_t>(std::min<int64_t>(
      static_cast<int64_t>(kScanBlockSize),
      std::max<int64_t>(source_.Size(), static_cast<int64_t>(kFirstScanBlockSize))));
  // A key frame known to end the search: all the bytes up to its end (and
  // the look past it) at once. Else one that the known key frames around
  // the target place close after it: the bytes up to where it ends at the
  // latest, so that most seeks read once. A block that falls short goes on
  // in reads sized by the hints.
  size_t firstBlock = kFirstSeekBlock;
  lastForwardKey_ = -1;
  CKnownKeyFrames::Guess guess;
  bool guessed = false;
  if (const CKnownKeyFrames::Entry* known = knownKeys_.Covering(static_cast<int64_t>(offset))) {
    const uint64_t span = static_cast<uint64_t>(known->at) - offset + known->size + kKeep;
    if (span <= maxBlock) firstBlock = static_cast<size_t>(span);
  } else if (hints_.gaps >= 2 && knownKeys_.GuessNext(static_cast<int64_t>(offset), hints_.interval,
                                                      hints_.keyMiss, &guess)) {
    guessed = true;
    const int64_t keyEnd =
        guess.at +
        static_cast<int64_t>(guess.exact ? guess.size
                                         : static_cast<uint64_t>(hints_.keyBytes) + guess.margin);
    const int64_t span = keyEnd - static_cast<int64_t>(offset) + static_cast<int64_t>(kKeep);
    if (span > 0 && static_cast<uint64_t>(span) <= maxBlock) {
      firstBlock = std::max(static_cast<size_t>(span), kFrameHeaderSize + kKeep);
    }
  }
  // A first block sized by what is known that holds no boundary after all
  // (a file that changed, a guess misled) goes on as an unguided search.
  for (size_t block = firstBlock;; block = std::max(GrowBlock(block, maxBlock), kFirstSeekBlock)) {
    buf = source_.Fill(blockStart, block, &got);
    if (buf == nullptr || got < kFrameHeaderSize) return kNoKeyFrame;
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
            expected == 0
                ? kFirstSeekBlock
                : static_cast<size_t>(std::clamp<uint64_t>(expected, kFrameHeaderSize, maxBlock));
        blockStart = at;
        buf = source_.Fill(at, std::min(want, maxBlock), &got);
        if (buf == nullptr) return kNoKeyFrame;
      }
      if (!inBlock(at, kFrameHeaderSize) && source_.ReadAt(at, head, sizeof head) < sizeof head) {
        return kNoKeyFrame;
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
    if (next >= source_.Size() && !(source_.Remeasure() && next < source_.Size())) {
      return kNoKeyFrame;
    }
    at = next;
  }

  position_ = at;
  nextFrameNo_ = header.frameNo;
  // The key record, read whole into the window with the bytes that tell
  // whether it chains, for the next forward read; one that runs past the
  // end of the file is left to that read to deal with.
  const uint64_t size = header.RecordSize();
  const uint64_t end = static_cast<uint64_t>(at) + size;
  if (end > static_cast<uint64_t>(source_.Size()) || size > kMaxUnindexedRecordSize) return kOk;
  LearnKeyFrame(header.frameNo, size);
  if (guessed) knownKeys_.LearnMiss(guess, at);
  knownKeys_.Note(static_cast<int64_t>(offset), at, size, header.frameNo);
  const uint64_t peek =
      std::min<uint64_t>(kChainPeekSize, static_cast<uint64_t>(source_.Size()) - end);
  source_.Fill(at, static_cast<size_t>(size + peek), &got);
  return kOk;
}

}  // namespace jq
