/*
 * Writes the 12-byte record header and judges a decoded one by its type and length.
 */
#include "format/FrameHeader.h"

#include "format/ByteOrder.h"

namespace jq {

void FrameHeader::EncodeTo(uint8_t* p) const {
  p[0] = 0;  // start code
  p[1] = 0;
  p[2] = 1;
  p[3] = type;
  StoreLe32(p + 4, length);
  StoreLe32(p + 8, frameNo);
}

bool IsPlausibleRecord(const FrameHeader& header) {
  if (header.length >= kMaxPlausibleLength) return false;
  if (header.type == kKeyFrameType) return header.length >= kMinKeyFrameLength;
  if (header.type == kPredictedFrameType) return header.length >= kMinPredictedFrameLength;
  // Audio has no minimum length, and an unknown type passes too.
  return true;
}

}  // namespace jq
