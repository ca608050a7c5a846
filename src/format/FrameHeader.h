// The 12-byte header in front of every frame record:
//   0  3  start code 00 00 01
//   3  1  type: 14 key frame, 11 predicted frame, 13 audio
//   4  4  length: bytes after the header (the payload, an extension included)
//   8  4  frame number: the video frame counter
#ifndef JQ_FORMAT_FRAMEHEADER_H_
#define JQ_FORMAT_FRAMEHEADER_H_

#include <cstddef>
#include <cstdint>

#include "format/ByteOrder.h"

namespace jq {

constexpr size_t kFrameHeaderSize = 3 + 1 + 4 + 4;

constexpr uint8_t kKeyFrameType = 14;
constexpr uint8_t kPredictedFrameType = 11;
constexpr uint8_t kAudioFrameType = 13;

// The stream reader's plausibility bounds for a record found by a search.
constexpr uint32_t kMaxPlausibleLength = 3 * 1024 * 1024;  // 0x300000
constexpr uint32_t kMinKeyFrameLength = 500;
constexpr uint32_t kMinPredictedFrameLength = 12;

// The largest record the readers read without an index entry to vouch for
// its size (a container read sequentially, any stream record); a length
// beyond it is taken as damage, not as a frame worth allocating for. The
// writer refuses any record larger than this (a video record is bounded
// lower still, by its index entry), so that it writes nothing a reader
// would refuse.
constexpr uint64_t kMaxUnindexedRecordSize = 64u * 1024 * 1024;

struct FrameHeader {
  uint8_t type = 0;
  uint32_t length = 0;
  uint32_t frameNo = 0;

  static FrameHeader DecodeFrom(const uint8_t* p) {
    FrameHeader header;
    header.type = p[3];                // type
    header.length = LoadLe32(p + 4);   // payload length
    header.frameNo = LoadLe32(p + 8);  // frame number
    return header;
  }
  void EncodeTo(uint8_t* p) const;  // writes the start code too

  uint64_t RecordSize() const { return kFrameHeaderSize + static_cast<uint64_t>(length); }
  bool IsKey() const { return type == kKeyFrameType; }
  bool IsVideo() const { return type == kKeyFrameType || type == kPredictedFrameType; }
  bool IsAudio() const { return type == kAudioFrameType; }
};

// True when `p` begins with 00 00 01.
inline bool HasStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// A record boundary: the start code followed by 14, 11 or 13.
inline bool IsRecordBoundary(const uint8_t* p) {
  return HasStartCode(p) &&
         (p[3] == kKeyFrameType || p[3] == kPredictedFrameType || p[3] == kAudioFrameType);
}

// A video boundary: the start code followed by 14 or 11.
inline bool IsVideoBoundary(const uint8_t* p) {
  return HasStartCode(p) && (p[3] == kKeyFrameType || p[3] == kPredictedFrameType);
}

// Positioning treats a type byte whose low 7 bits are 14 as a key frame.
inline bool IsKeyTypeIgnoringTopBit(uint8_t type) { return (type & 0x7F) == kKeyFrameType; }

// The stream reader's plausibility test: any record below 3 MiB, a key frame
// of at least 500 bytes, a predicted frame of at least 12.
bool IsPlausibleRecord(const FrameHeader& header);

}  // namespace jq

#endif  // JQ_FORMAT_FRAMEHEADER_H_
