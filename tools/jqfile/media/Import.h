// jqfile import: H.264 or H.265 video from any file FFmpeg can demux,
// recorded into a container file through the writer handle as a recorder
// would record it.
#ifndef JQFILE_MEDIA_IMPORT_H_
#define JQFILE_MEDIA_IMPORT_H_

#include <iosfwd>
#include <optional>
#include <string>

namespace jqfile::media {

struct ImportOptions {
  std::string input;
  std::string output;                 // the container file (.mp6)
  std::optional<int> typeCode;        // the recorder's type code; picks 25 or 30 fps
  std::optional<double> fromSeconds;  // clip start: the key frame at or before it
  std::optional<double> toSeconds;    // clip end (frames before it)
  double speed = 0;  // > 0: frames are fed at this multiple of the source's rate
  bool quiet = false;
  bool overwrite = false;  // -y: replace an output that exists
};

// The recorder type codes of recordings at about 30 frames per second.
bool IsNtscTypeCode(int typeCode);

// Returns the exit code; messages go to `out` (summary) and `err`.
int RunImport(const ImportOptions &options, std::ostream &out, std::ostream &err);

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_IMPORT_H_
