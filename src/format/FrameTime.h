// Frame numbers to milliseconds.
//
// Stream files run at 25 or 29 frames per second; a frame's time is
// frame number x (1000.0 / fps), truncated. Container files run at 40 ms per
// frame, or at 100/3 ms (a 32-bit float) when the header's video-standard
// flag is 1; a frame's time is trunc(k x period + 0.5). A container's
// duration counts 40 or 33.33 ms per index entry.
#ifndef JQ_FORMAT_FRAMETIME_H_
#define JQ_FORMAT_FRAMETIME_H_

#include <cstdint>

namespace jq {

constexpr int32_t kPalFramesPerSecond = 25;
constexpr int32_t kNtscFramesPerSecond = 29;

constexpr float kPalFramePeriodMs = 40.0f;                           // 0x42200000
constexpr float kNtscFramePeriodMs = static_cast<float>(100.0 / 3);  // 0x42055555

// Time of stream frame `frameNo` at `framesPerSecond`, truncated to 32 bits.
uint32_t StreamFrameTimeMs(uint32_t frameNo, int32_t framesPerSecond);
// The same with the period 1000.0 / framesPerSecond worked out once, for a
// reader that times every frame it delivers (the division costs more than
// the rest).
inline uint32_t StreamFrameTimeMsAt(uint32_t frameNo, double periodMs) {
  double ms = static_cast<double>(static_cast<int64_t>(frameNo)) * periodMs;
  return static_cast<uint32_t>(static_cast<int64_t>(ms));
}

// Time of container entry `k` with the float period in use.
uint32_t ContainerFrameTimeMs(int32_t k, float framePeriodMs);

// The period a container reader plays at: 100/3 only for flag value 1.
float ContainerFramePeriodMs(uint32_t videoStandardFlag);

// Duration recorded for `entryCount` entries: x 40 for flag 0, otherwise
// x 33.33 in double precision, truncated.
uint32_t ContainerDurationMs(uint32_t entryCount, uint32_t videoStandardFlag);

}  // namespace jq

#endif  // JQ_FORMAT_FRAMETIME_H_
