// The picture of a recording: bitrate per second as bars, key frames as
// ticks, gaps as shaded bands, the time axis in minutes. Plain SVG, and an
// HTML page with the picture and the info table.
#ifndef JQFILE_TIMELINE_H_
#define JQFILE_TIMELINE_H_

#include <nlohmann/json.hpp>
#include <string>

#include "Reader.h"
#include "Scan.h"

namespace jqfile {

// Seconds each bar stands for: 1, or more for recordings over two hours so
// that a picture holds at most 7200 bars.
unsigned SecondsPerBar(size_t seconds);

// The SVG document (elements: rect class "bar" per bar, line class "key"
// per key frame, rect class "gap" per gap).
std::string TimelineSvg(const std::string& title, uint32_t durationMs, const RecordingStats& stats);

// An HTML page: the title, the SVG and the info table.
std::string TimelineHtml(const std::string& title, const std::string& svg,
                         const nlohmann::ordered_json& info);

// Writes `text` to `path` (throws CToolError(kExitOutput)).
void WriteTextFile(const std::string& path, const std::string& text);

// TimelineSvg of an open, scanned recording, written to `path`.
void WriteTimelineSvg(const std::string& path, const CReader& reader, const RecordingStats& stats);

}  // namespace jqfile

#endif  // JQFILE_TIMELINE_H_
