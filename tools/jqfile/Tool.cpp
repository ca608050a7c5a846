#include "Tool.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace jqfile {

const char* const kExitCodesHelp =
    "Exit codes: 0 done (verify: clean), 1 damage found (verify) or a repair not written\n"
    "back, 2 an input is missing, not a regular file or not a recording, 3 bad arguments,\n"
    "4 an output could not be written.\n";

void PrintError(const std::string& message) { std::cerr << "jqfile: " << message << "\n"; }

std::string FormatSeconds(double seconds, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f s", decimals, seconds);
  return text;
}

std::string FormatClock(double seconds) {
  if (seconds < 0) seconds = 0;
  auto whole = static_cast<uint64_t>(std::floor(seconds));
  char text[64];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60),
                  static_cast<unsigned long long>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                  static_cast<unsigned long long>(whole % 60));
  }
  return text;
}

std::string DescribeResult(int32_t result) {
  switch (result) {
    case JQ_OK:
      return "frame delivered";
    case JQ_BAD_HANDLE:
      return "bad handle";
    case JQ_NOT_OPEN:
      return "nothing open, or a record outside the frame data";
    case JQ_STREAM_CLOSED:
      return "the stream reader is closed";
    case JQ_MISSING_FRAME:
      return "a video frame number is missing";
    case JQ_READ_FAILED:
      return "a record could not be read whole";
    case JQ_BEYOND_END:
      return "position out of range";
    case JQ_END:
      return "end of the recording";
    case JQ_NO_MEMORY:
      return "out of memory";
    default:
      return "result " + std::to_string(result);
  }
}

}  // namespace jqfile
