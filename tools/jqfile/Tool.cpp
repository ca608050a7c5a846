#include "Tool.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace jqfile {

const char* const kExitCodesHelp =
    "Exit codes: 0 done (verify: clean), 1 damage found (verify), a record that could not\n"
    "be read, or a repair not written back, 2 an input is missing, not a regular file or\n"
    "not a recording, 3 bad arguments (an output that is an input, or exists without -y),\n"
    "4 an output could not be written, 130/143 interrupted by SIGINT/SIGTERM (no output).\n";

namespace {
std::string& CommandNameStore() {
  static std::string name;
  return name;
}
}  // namespace

void SetCommandName(const std::string& name) { CommandNameStore() = name; }

const std::string& CommandName() { return CommandNameStore(); }

void PrintError(const std::string& message) {
  const std::string& name = CommandName();
  std::cerr << (name.empty() ? std::string("jqfile: ") : "jqfile " + name + ": ") << message
            << "\n";
}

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
    case 0:
      return "frame delivered";
    case -1:
      return "bad handle";
    case -2:
      return "nothing open, or a record outside the frame data";
    case -5:
      return "the stream reader is closed";
    case -6:
      return "a video frame number is missing";
    case -7:
      return "a record could not be read whole";
    case -9:
      return "position out of range";
    case -10:
      return "end of the recording";
    case -11:
      return "out of memory";
    default:
      return "result " + std::to_string(result);
  }
}

}  // namespace jqfile
