/*
 * Turns frame numbers and entry counts into milliseconds, with separate rules for stream and
 * container files.
 */
#include "format/FrameTime.h"

namespace jq {

uint32_t StreamFrameTimeMs(uint32_t frameNo, int32_t framesPerSecond) {
  return StreamFrameTimeMsAt(frameNo, 1000.0 / framesPerSecond);
}

uint32_t ContainerFrameTimeMs(int32_t k, float framePeriodMs) {
  double ms = static_cast<double>(k) * static_cast<double>(framePeriodMs) + 0.5;
  // The added half makes this cut round to nearest: k = 2 at 100/3 ms gives 67.17, so 67.
  return static_cast<uint32_t>(static_cast<int64_t>(ms));
}

float ContainerFramePeriodMs(uint32_t videoStandardFlag) {
  return videoStandardFlag == 1 ? kNtscFramePeriodMs : kPalFramePeriodMs;
}

uint32_t ContainerDurationMs(uint32_t entryCount, uint32_t videoStandardFlag) {
  if (videoStandardFlag == 0) return entryCount * 40u;
  // Truncated without rounding: 3 entries give 99.99, so 99.
  return static_cast<uint32_t>(static_cast<uint64_t>(entryCount * 33.33));
}

}  // namespace jq
