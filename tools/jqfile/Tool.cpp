/*
 * Holds what the subcommands share for talking to the user: help text on exit codes, error lines,
 * and the wording of times and reader results. The command name is one string for the whole
 * process; SetCommandName should run before the first PrintError, which puts that name in front of
 * its message.
 */
#include "Tool.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace jqfile {

// Text only: nothing here sets an exit code, so a change to the codes has to be repeated in these
// lines.
const char* const kExitCodesHelp =
    "Exit codes (every subcommand):\n"
    "  0    done; verify: every file clean\n"
    "  1    damage: verify found some, frames/cut/export stopped at a record that could\n"
    "       not be read, cut/repair -o refused records, repair could not write back or\n"
    "       found a damaged index, import could not convert a frame, thumbs could not\n"
    "       decode a key frame\n"
    "  2    an input is missing, not a regular file (a folder, a FIFO, a device), not a\n"
    "       recording, or not H.264/H.265 video\n"
    "  3    bad arguments: also an output that is an input (after symlinks, or a hard\n"
    "       link), an output that exists without -y, a time past the end\n"
    "  4    an output could not be written\n"
    "  130  interrupted by SIGINT (143: SIGTERM): no output is left under its name\n"
    "       (import's too is removed); outputs are written under a temporary name\n"
    "       and renamed when whole, so a kill leaves the final name empty\n";

namespace {
// A static inside a function is built on first use, so the name also works when called during the
// start-up of other globals.
std::string& CommandNameStore() {
  static std::string name;
  return name;
}
}  // namespace

void SetCommandName(const std::string& name) { CommandNameStore() = name; }

// Refers to the shared string itself, so a later SetCommandName shows through a reference kept by
// the caller.
const std::string& CommandName() { return CommandNameStore(); }

const char* const kExitCodesSee = "Exit codes: jqfile --help lists them.\n";

void PrintError(const std::string& message) {
  const std::string& name = CommandName();
  // With the name "info" the line starts "jqfile info: ", and with none set just "jqfile: ".
  std::cerr << (name.empty() ? std::string("jqfile: ") : "jqfile " + name + ": ") << message
            << "\n";
}

std::string FormatSeconds(double seconds, int decimals) {
  char text[64];
  // The star takes the number of decimals from the argument before the value: 12.34 with 1 gives
  // "12.3 s".
  std::snprintf(text, sizeof text, "%.*f s", decimals, seconds);
  return text;
}

std::string FormatClock(double seconds) {
  // Converting a negative double to an unsigned type is undefined, so it is raised to 0 first.
  if (seconds < 0) seconds = 0;
  // Cut, not rounded: 59.9 shows as 0:59.
  auto whole = static_cast<uint64_t>(std::floor(seconds));
  char text[64];
  // Hours appear only from 3600 on: 3599 is 59:59, 3725 is 1:02:05.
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
    // A code without wording of its own still reaches the user as its number.
    default:
      return "result " + std::to_string(result);
  }
}

}  // namespace jqfile
