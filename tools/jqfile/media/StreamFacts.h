// What a key frame's parameter sets say about the video: codec, profile,
// level, picture size and chroma format, read with libavcodec's parser.
#ifndef JQFILE_MEDIA_STREAMFACTS_H_
#define JQFILE_MEDIA_STREAMFACTS_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace jqfile::media {

struct StreamFacts {
  bool known = false;   // the payload is H.264 or H.265 with readable parameter sets
  std::string codec;    // "h264", "h265"
  std::string profile;  // "High", "Main", ...; empty when the parser names none
  std::string level;    // "3.1"; empty when unknown
  int width = 0;
  int height = 0;
  std::string chroma;  // "4:2:0", "4:2:2", "4:4:4", "4:0:0"; empty when unknown
  int bitDepth = 0;    // of the luma samples; 0 unknown
};

// The facts of one key frame's payload (Annex-B, parameter sets in front).
StreamFacts ReadStreamFacts(const uint8_t *payload, size_t size);

// The same for a frame record as the reader delivers it (the 12-byte frame
// header first, then any frame extension).
StreamFacts ReadStreamFactsOfRecord(const uint8_t *record, size_t length);

// {"codec", "profile", "level", "width", "height", "chroma_format",
// "bit_depth"}, null for what is unknown; null when nothing is known.
nlohmann::ordered_json StreamFactsJson(const StreamFacts &facts);
// "h264 High 3.1, 1280x720, 4:2:0 8-bit", or "not H.264 or H.265".
std::string StreamFactsText(const nlohmann::ordered_json &facts);

}  // namespace jqfile::media

#endif  // JQFILE_MEDIA_STREAMFACTS_H_
