/*
 * Walks an open recording once from front to back, adds up what each record shows in a
 * RecordingStats, and then reports the result. ScanRecording must run first, because InfoJson
 * takes its counters together with what the reader itself knows. InfoText never sees the reader or
 * the counters: it reads only the JSON object, so the key names and value types written in
 * InfoJson are a contract between the two. A key renamed or dropped in one has to change in the
 * other.
 */
#include "Scan.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "Progress.h"
#include "Tool.h"

namespace jqfile {

double RecordingStats::AverageBitrate(uint32_t durationMs) const {
  if (durationMs == 0) return 0;
  // The product is taken in double, so a large byte count cannot overflow: 500000 bytes over 4000
  // ms give 1000000 bit/s.
  return static_cast<double>(recordBytes) * 8.0 * 1000.0 / durationMs;
}

// Each bucket covers one second, so its bytes times 8 are already bits per second. Without buckets
// the peak is 0.
uint64_t RecordingStats::PeakBitrate() const {
  uint64_t peak = 0;
  for (uint64_t bytes : bytesPerSecond) peak = std::max(peak, bytes);
  return peak * 8;
}

RecordingStats ScanRecording(CReader& reader, CProgress* progress,
                             const std::function<void(const Frame&)>& observe) {
  RecordingStats stats;
  // The pass has to start at the first record, run forward and include the frames between key
  // frames, or the counts and key intervals below would be wrong. These settings are not put back
  // afterwards.
  reader.Rewind();
  reader.SetForward(true);
  reader.SetKeyFramesOnly(false);
  Frame frame;
  uint32_t currentMs = 0;  // time of the last video frame; audio records count there
  uint64_t sinceKey = 0, intervals = 0, intervalSum = 0;
  bool keySeen = false;
  // Points into stats.gaps, whose elements may move on push_back. That is sound because a new gap
  // is pushed only while this is null.
  Gap* openGap = nullptr;
  for (;;) {
    int32_t result = reader.Next(frame);
    // A missing-frame report does not end the pass, it is counted below. Every other result but
    // JQ_OK does, the normal end of the recording included.
    if (result != JQ_OK && result != JQ_MISSING_FRAME) {
      stats.endResult = result;
      break;
    }
    ++stats.endFrame;
    // Called before the sorting below, so the observer also gets missing frames and placeholders.
    if (observe) observe(frame);
    if (progress != nullptr && stats.endFrame % 256 == 0) {
      progress->Update(currentMs, reader.durationMs());
    }
    // Missing frames leave the loop here, so they add nothing to the bytes, the video count or the
    // key interval.
    if (frame.IsMissing() || frame.IsPlaceholder()) {
      if (frame.IsMissing())
        ++stats.missingReports;
      else
        ++stats.placeholders;
      // Missing frames in a row extend one gap. Audio records between them do not close it, only a
      // delivered video frame does.
      if (openGap == nullptr) {
        stats.gaps.push_back(Gap{frame.timeMs, 0, 0});
        openGap = &stats.gaps.back();
      }
      ++openGap->frames;
      continue;
    }
    if (frame.IsAudio()) {
      ++stats.audioFrames;
    } else {
      if (openGap != nullptr) {
        openGap->lengthMs = frame.timeMs - openGap->startMs;
        openGap = nullptr;
      }
      if (stats.videoFrames == 0) stats.firstVideoMs = frame.timeMs;
      ++stats.videoFrames;
      currentMs = frame.timeMs;
      stats.lastVideoMs = frame.timeMs;
      if (!stats.typeCodeSeen) {
        stats.typeCode = frame.streamValue;
        stats.typeCodeSeen = true;
      }
      if (frame.IsKey()) {
        ++stats.keyFrames;
        stats.keyTimesMs.push_back(frame.timeMs);
        // The first key frame has no predecessor, so frames before it form no interval. sinceKey
        // includes the key frame itself: with keys at video frames 1, 26 and 51, both intervals
        // are 25.
        if (keySeen) {
          ++intervals;
          intervalSum += sinceKey;
          stats.keyIntervalMax = std::max(stats.keyIntervalMax, static_cast<uint32_t>(sinceKey));
        }
        keySeen = true;
        sinceKey = 0;
      }
      ++sinceKey;
    }
    stats.recordBytes += frame.length;
    stats.largestRecord = std::max(stats.largestRecord, frame.length);
    // Audio falls into the second of the last video frame, or second 0 before any video. Seconds
    // that were skipped are filled with 0: at 3400 ms a vector of size 2 grows to 4, and second 2
    // stays empty.
    size_t second = currentMs / 1000;
    if (stats.bytesPerSecond.size() <= second) stats.bytesPerSecond.resize(second + 1, 0);
    stats.bytesPerSecond[second] += frame.length;
  }
  // No later video frame gave this gap an end, so its length comes from the frame count: 50 frames
  // at 25 per second make 2000 ms.
  if (openGap != nullptr) {
    // A gap at the very end lasts its frames' worth of time.
    openGap->lengthMs = static_cast<uint32_t>(openGap->frames * 1000.0 / reader.framesPerSecond());
  }
  stats.keyIntervalAverage =
      intervals == 0 ? 0 : static_cast<double>(intervalSum) / static_cast<double>(intervals);
  return stats;
}

// The path count matters only for streams; a container is described by its finalized flag alone.
std::string KindOf(const CReader& reader, size_t pathCount) {
  if (!reader.isContainer()) return pathCount > 1 ? "stream list" : "stream";
  if (reader.probe().finalized) return "container (finalized)";
  return "container (unfinished, repaired in memory)";
}

nlohmann::ordered_json InfoJson(const CReader& reader, const std::vector<std::string>& paths,
                                const RecordingStats& stats) {
  nlohmann::ordered_json info;
  // Needs at least one path.
  info["file"] = paths[0];
  if (paths.size() > 1) info["files"] = paths;
  info["kind"] = reader.isContainer() ? "container" : (paths.size() > 1 ? "stream_list" : "stream");
  if (reader.isContainer()) info["finalized"] = reader.probe().finalized;
  info["duration_ms"] = reader.durationMs();
  info["duration_s"] = reader.seconds();
  info["size_bytes"] = reader.fileSize();
  info["standard"] = reader.ntsc() ? "NTSC" : "PAL";
  info["frames_per_second"] = reader.framesPerSecond();
  // The code met in the first video frame wins. A container without delivered video falls back to
  // its probe, and a stream without video gets null, which InfoText tests for.
  if (stats.typeCodeSeen) {
    info["type_code"] = stats.typeCode;
  } else if (reader.isContainer()) {
    info["type_code"] = reader.probe().typeCode;
  } else {
    info["type_code"] = nullptr;
  }
  info["video_frames"] = stats.videoFrames;
  info["key_frames"] = stats.keyFrames;
  info["audio_frames"] = stats.audioFrames;
  info["placeholders"] = stats.placeholders;
  info["missing_reports"] = stats.missingReports;
  info["gaps"] = stats.gaps.size();
  info["largest_record_bytes"] = stats.largestRecord;
  info["key_interval_average"] = stats.keyIntervalAverage;
  info["key_interval_max"] = stats.keyIntervalMax;
  info["bitrate_average_bps"] = static_cast<uint64_t>(stats.AverageBitrate(reader.durationMs()));
  info["bitrate_peak_bps"] = stats.PeakBitrate();
  info["end_result"] = stats.endResult;
  return info;
}

namespace {

// A kilobit is 1000 bits here: 1234567 gives "1234.6 kbit/s".
std::string Kilobits(double bitsPerSecond) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f kbit/s", bitsPerSecond / 1000.0);
  return text;
}

}  // namespace

// The object is const, so operator[] cannot add a missing key and every key read here must exist.
// "finalized" and "files" are optional and are read only for the kinds that have them.
std::string InfoText(const nlohmann::ordered_json& info) {
  std::ostringstream out;
  std::string kind = info["kind"].get<std::string>();
  if (kind == "container") {
    kind += info["finalized"].get<bool>() ? " (finalized)" : " (unfinished, repaired in memory)";
  } else if (kind == "stream_list") {
    kind = "stream list of " + std::to_string(info["files"].size()) + " files";
  }
  char line[256];
  out << info["file"].get<std::string>() << "\n";
  out << "  kind:          " << kind << "\n";
  out << "  duration:      " << FormatSeconds(info["duration_ms"].get<uint32_t>() / 1000.0) << " ("
      << FormatClock(info["duration_ms"].get<uint32_t>() / 1000.0) << ")\n";
  out << "  size:          " << info["size_bytes"].get<uint32_t>() << " bytes\n";
  // NTSC is named by its nominal rate; the frame clock the reader uses is in
  // the JSON (frames_per_second).
  bool ntsc = info["standard"].get<std::string>() == "NTSC";
  std::snprintf(line, sizeof line, "  standard:      %s, %s frames per second\n",
                info["standard"].get<std::string>().c_str(), ntsc ? "29.97" : "25.00");
  out << line;
  // The null test comes first because get<uint32_t>() throws on null.
  out << "  type code:     "
      << (info["type_code"].is_null() ? std::string("none (no video)")
                                      : std::to_string(info["type_code"].get<uint32_t>()))
      << "\n";
  out << "  video frames:  " << info["video_frames"].get<uint64_t>() << " ("
      << info["key_frames"].get<uint64_t>() << " key)\n";
  out << "  audio frames:  " << info["audio_frames"].get<uint64_t>() << "\n";
  out << "  missing:       " << info["placeholders"].get<uint64_t>() << " placeholders, "
      << info["missing_reports"].get<uint64_t>() << " missing-frame reports, in "
      << info["gaps"].get<uint64_t>() << (info["gaps"].get<uint64_t>() == 1 ? " gap\n" : " gaps\n");
  out << "  largest record: " << info["largest_record_bytes"].get<uint32_t>() << " bytes\n";
  std::snprintf(line, sizeof line, "  key interval:  %.1f frames on average, %u at most\n",
                info["key_interval_average"].get<double>(),
                info["key_interval_max"].get<uint32_t>());
  out << line;
  out << "  bitrate:       " << Kilobits(info["bitrate_average_bps"].get<double>()) << " average, "
      << Kilobits(info["bitrate_peak_bps"].get<double>()) << " peak second\n";
  return out.str();
}

}  // namespace jqfile
