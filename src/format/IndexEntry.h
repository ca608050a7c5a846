// One 8-byte index entry per video frame number:
//   0  4  record offset in the data file
//   4  4  bits 0-20 record size (frame header included), bits 21-30 repeat
//         count (0 for a real frame, k for the k-th filler after it), bit 31
//         key flag
#ifndef JQ_FORMAT_INDEXENTRY_H_
#define JQ_FORMAT_INDEXENTRY_H_

#include <cstddef>
#include <cstdint>

#include "format/ByteOrder.h"

namespace jq {

constexpr size_t kIndexEntrySize = 4 + 4;
constexpr uint32_t kEntrySizeMask = 0x001FFFFF;
constexpr uint32_t kEntryRepeatUnit = 0x00200000;
constexpr uint32_t kEntryRepeatMask = 0x7FE00000;
constexpr uint32_t kEntryKeyFlag = 0x80000000;
// The largest record an entry can describe.
constexpr uint32_t kMaxIndexedRecordSize = kEntrySizeMask;
// The largest repeat count the 10 bits hold.
constexpr uint32_t kMaxRepeatCount = kEntryRepeatMask / kEntryRepeatUnit;
// The most missing frame numbers that get fillers. A larger jump, or a
// number at or below the previous one, restarts the numbering: the frame is
// entered right after the previous one.
constexpr int32_t kMaxFilledGap = 999;

// The fillers between a video record numbered `prev` and the next one
// numbered `cur` (32-bit numbers, compared with wrap-around).
inline uint32_t FillersBetween(uint32_t prev, uint32_t cur) {
  const int32_t gap = static_cast<int32_t>(cur - prev - 1u);
  return gap > 0 && gap <= kMaxFilledGap ? static_cast<uint32_t>(gap) : 0u;
}

struct IndexEntry {
  uint32_t offset = 0;
  uint32_t sizeAndFlags = 0;

  uint32_t RecordSize() const { return sizeAndFlags & kEntrySizeMask; }
  uint32_t RepeatCount() const { return (sizeAndFlags & kEntryRepeatMask) >> 21; }
  bool HasKeyFlag() const { return (sizeAndFlags & kEntryKeyFlag) != 0; }
  // A key entry: the key flag set and no repeat count.
  bool IsKey() const { return (sizeAndFlags & 0xFFE00000u) == kEntryKeyFlag; }
  bool IsFiller() const { return RepeatCount() != 0; }

  // The entry of a real frame record.
  static IndexEntry ForRecord(uint32_t offset, uint32_t recordSize, bool key) {
    return {offset, (recordSize & kEntrySizeMask) | (key ? kEntryKeyFlag : 0u)};
  }
  // The k-th filler after `last`: its offset and size, repeat count k.
  static IndexEntry Filler(const IndexEntry& last, uint32_t k) {
    return {last.offset, last.RecordSize() | (k * kEntryRepeatUnit)};
  }

  static IndexEntry DecodeFrom(const uint8_t* p) { return {LoadLe32(p), LoadLe32(p + 4)}; }
  void EncodeTo(uint8_t* p) const {
    StoreLe32(p, offset);
    StoreLe32(p + 4, sizeAndFlags);
  }
};

}  // namespace jq

#endif  // JQ_FORMAT_INDEXENTRY_H_
