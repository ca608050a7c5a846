// jqfile export: the video of a recording remuxed, without re-encoding, into
// MP4/MOV, Matroska, MPEG-TS or a bare elementary stream.
#ifndef JQFILE_MEDIA_EXPORT_H_
#define JQFILE_MEDIA_EXPORT_H_

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace jqfile::media {

struct ExportOptions {
  std::vector<std::string> inputs;    // one container file or a stream list
  std::string output;                 // its extension picks the form
  std::optional<double> fromSeconds;  // clip start: the key frame at or before it
  std::optional<double> toSeconds;    // clip end (frames before it)
  bool keyFramesOnly = false;
  bool fillGaps = false;    // close the gaps: frames follow one another at the frame rate
  std::string codec;        // "h264" or "h265"; empty: found from the payload
  std::string audioOutput;  // raw audio payloads; its stream values go beside it
  bool quiet = false;       // no summary line
  bool fastStart = false;   // MP4/MOV: the index in front of the media data
  bool manifest = false;    // OUTPUT.manifest.json beside the output
  bool json = false;        // the facts (or the manifest) as JSON on `out`, no summary line
  bool overwrite = false;   // -y: replace an output that exists
};

// Returns the exit code; messages go to `out` (summary) and `err`.
int RunExport(const ExportOptions &options, std::ostream &out, std::ostream &err);

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_EXPORT_H_
