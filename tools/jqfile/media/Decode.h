// verify --decode: every video frame of a recording decoded, and those that
// fail listed.
#ifndef JQFILE_MEDIA_DECODE_H_
#define JQFILE_MEDIA_DECODE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "FileCheck.h"

namespace jqfile::media {

struct DecodeResult {
  uint64_t decoded = 0;              // video frames that decoded
  std::vector<Finding> undecodable;  // kind "undecodable", by entry, time and offset
  uint64_t undecodableCount = 0;     // all of them (the list stops at 20)
  std::string skipped;               // why nothing was decoded ("" when it was)
};

// Reads `path` through the tool's reader (read-only) and decodes its video
// as H.264 or H.265, found from the first key frame. Throws CToolError.
DecodeResult DecodeRecording(const std::string& path);

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_DECODE_H_
