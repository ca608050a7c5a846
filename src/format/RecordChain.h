// Whether a frame record holds up where it lies: its header opens a record
// (the start code and a record type), and the bytes right after its end
// begin another record, or the frame data ends there. A record whose length
// field was damaged, or whose bytes were cut short or moved, fails the
// second test: its end lands in the middle of something else.
#ifndef JQ_FORMAT_RECORDCHAIN_H_
#define JQ_FORMAT_RECORDCHAIN_H_

#include <cstddef>
#include <cstdint>

#include "format/FrameHeader.h"

namespace jq {

// The bytes after a record that tell whether another one begins there.
constexpr size_t kChainPeekSize = 4;

// `next` holds the `available` bytes that follow a record, up to
// kChainPeekSize, the frame data ending after them when there are fewer.
// True when none follow (the end of the data) or they begin a record; a
// shorter rest, cut by the end of the data, must be the beginning of a
// record boundary as far as it goes (a header torn by a crash).
inline bool RecordChainsTo(const uint8_t* next, size_t available) {
  if (available == 0) return true;
  if (available >= kChainPeekSize) return IsRecordBoundary(next);
  static const uint8_t kStartCode[3] = {0, 0, 1};
  for (size_t i = 0; i < available; ++i) {
    if (next[i] != kStartCode[i]) return false;
  }
  return true;
}

// The same for readers that take any type byte after the start code as a
// record (stream files): `next` must begin with the start code, as far as
// the `available` bytes go.
inline bool RecordStartFollows(const uint8_t* next, size_t available) {
  static const uint8_t kStartCode[3] = {0, 0, 1};
  for (size_t i = 0; i < available && i < sizeof kStartCode; ++i) {
    if (next[i] != kStartCode[i]) return false;
  }
  return true;
}

// True when the `available` bytes are all zero: what a file that is still
// being written, or was preallocated, holds where the next record is to
// come. A reader of such files lets a record that ends there stand.
inline bool IsUnwritten(const uint8_t* next, size_t available) {
  for (size_t i = 0; i < available; ++i) {
    if (next[i] != 0) return false;
  }
  return available > 0;
}

// True when `header` (12 bytes) opens a record of exactly `recordSize`
// bytes, header included.
inline bool HeaderOpensRecordOf(const uint8_t* header, uint64_t recordSize) {
  return IsRecordBoundary(header) && FrameHeader::DecodeFrom(header).RecordSize() == recordSize;
}

// True when a record of `recordSize` bytes whose header is at `record`
// holds up: the header opens a record of that size and `next`, the
// `available` bytes after it (see RecordChainsTo), let it chain.
inline bool RecordHoldsUpAt(const uint8_t* record, uint64_t recordSize, const uint8_t* next,
                            size_t available) {
  return HeaderOpensRecordOf(record, recordSize) && RecordChainsTo(next, available);
}

}  // namespace jq

#endif  // JQ_FORMAT_RECORDCHAIN_H_
