// jqfile import: H.264 or H.265 video from any file FFmpeg can demux,
// recorded into a container file through the writer handle as a recorder
// would record it.
#ifndef JQFILE_MEDIA_IMPORT_H_
#define JQFILE_MEDIA_IMPORT_H_

#include <cstdint>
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
  double speed = 0;                   // > 0: frames are fed at this multiple of the source's rate
  bool quiet = false;
  bool json = false;  // the summary as one JSON document
  // A file change at a key frame once a file holds this many seconds, or
  // when the next group of pictures, as large as the largest so far, would
  // take it past `segmentBytes`. A container file holds less than 4 GiB.
  std::optional<double> segmentSeconds;
  uint64_t segmentBytes = kLargestSegment;
  static constexpr uint64_t kLargestSegment = (uint64_t{1} << 32) - 1;
  bool overwrite = false;  // -y: replace an output that exists
};

// The name of the `index`-th file (from 0) of an import into `output`: a
// name with a printf conversion (cam_%03d.mp6) gives every name; another
// name is the first file's, the later ones get _001, _002 ... before the
// extension. Empty when the conversion is not one integer conversion.
std::string SegmentName(const std::string &output, int index);

// The recorder type codes of recordings at about 30 frames per second.
bool IsNtscTypeCode(int typeCode);

// Returns the exit code; messages go to `out` (summary) and `err`.
int RunImport(const ImportOptions &options, std::ostream &out, std::ostream &err);

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_IMPORT_H_
