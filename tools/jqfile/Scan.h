// One forward pass over every frame of an open recording, and what it finds.
#ifndef JQFILE_SCAN_H_
#define JQFILE_SCAN_H_

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Reader.h"

namespace jqfile {

class CProgress;

// A stretch of missing video frames: placeholders from a container, -6
// reports from stream files.
struct Gap {
  uint32_t startMs = 0;
  uint32_t frames = 0;
  uint32_t lengthMs = 0;  // up to the next delivered video frame
};

struct RecordingStats {
  uint64_t videoFrames = 0;  // delivered video records, placeholders not counted
  uint64_t keyFrames = 0;
  uint64_t audioFrames = 0;
  uint64_t placeholders = 0;    // container: empty records for missing frame numbers
  uint64_t missingReports = 0;  // stream files: -6 reports
  uint64_t recordBytes = 0;     // bytes of every record delivered (video and audio)
  uint32_t largestRecord = 0;
  uint32_t firstVideoMs = 0, lastVideoMs = 0;
  uint32_t typeCode = 0;  // stream value of the first video frame
  bool typeCodeSeen = false;
  double keyIntervalAverage = 0;  // video frames from one key frame to the next
  uint32_t keyIntervalMax = 0;
  std::vector<uint64_t> bytesPerSecond;  // index: second of the recording
  std::vector<uint32_t> keyTimesMs;
  std::vector<Gap> gaps;
  int32_t endResult = 0;  // the result that ended the pass (-10 at the end)
  uint32_t endFrame = 0;  // calls made before it
  // Peak and average bitrate in bits per second.
  double AverageBitrate(uint32_t durationMs) const;
  uint64_t PeakBitrate() const;
};

// Reads the open recording forward through all records from its start;
// `observe` (when set) sees every frame. The reader is left at the end.
RecordingStats ScanRecording(CReader& reader, CProgress* progress,
                             const std::function<void(const Frame&)>& observe = nullptr);

// What `info` tells about one opened recording, as JSON and as text.
nlohmann::ordered_json InfoJson(const CReader& reader, const std::vector<std::string>& paths,
                                const RecordingStats& stats);
std::string InfoText(const nlohmann::ordered_json& info);

// "container (finalized)", "container (unfinished, repaired in memory)", "stream".
std::string KindOf(const CReader& reader, size_t pathCount);

}  // namespace jqfile

#endif  // JQFILE_SCAN_H_
