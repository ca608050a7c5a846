// jqfile frames: one line per frame the reader delivers, through its own
// modes and seeks.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "Reader.h"
#include "Tool.h"

namespace jqfile {
namespace {

// The parsed command line. fromGiven is separate because 0 is a valid start time and cannot mean
// "not given".
struct FramesOptions {
  std::vector<std::string> files;
  bool keyFrames = false;
  bool backward = false;
  double fromSeconds = 0;
  bool fromGiven = false;
  uint64_t count = 0;  // 0: all
  bool json = false;
  bool csv = false;
};

// One output object per frame. A missing frame gets null for the two values it does not have, so
// the keys are the same on each line; ordered_json keeps them in the order set here.
nlohmann::ordered_json FrameJson(uint64_t index, const Frame& frame) {
  nlohmann::ordered_json line;
  line["index"] = index;
  line["kind"] = frame.Kind();
  line["time_ms"] = frame.timeMs;
  line["length"] = frame.length;
  if (frame.IsMissing()) {
    line["frame_no"] = nullptr;
    line["stream_value"] = nullptr;
  } else {
    line["frame_no"] = frame.frameNo;
    line["stream_value"] = frame.streamValue;
  }
  line["result"] = frame.result;
  return line;
}

// Positions the reader, prints frames until the count or the reader's end, then prints how it
// ended and sets the exit code.
void RunFrames(const FramesOptions& options) {
  CReader reader;
  reader.Open(options.files, EOpenMode::kReadOnly);
  if (options.fromGiven) CheckTimeInRecording(reader, "--from", options.fromSeconds);
  // Seeks take whole seconds, so 60.5 seeks to 60. Going forward, the fraction is handled by a
  // search for the key frame below; going backward it is dropped.
  auto fromWhole = static_cast<uint32_t>(options.fromSeconds);
  bool haveStartKey = false;
  uint32_t startKeyMs = 0;
  if (options.backward) {
    if (options.fromGiven) {
      reader.SeekBackwardFrom(fromWhole);
    } else {
      reader.SeekToEnd();
    }
    reader.SetForward(false);
  } else {
    reader.SetKeyFramesOnly(options.keyFrames);
    if (options.fromGiven) reader.SeekToSecond(fromWhole);
    if (options.fromGiven && options.fromSeconds > fromWhole) {
      // A fraction: the seek lands at or before the whole second; start at
      // the key frame at or before --from itself.
      reader.SetKeyFramesOnly(true);
      Frame key;
      double limitMs = options.fromSeconds * 1000.0;
      // Remembers the last key frame not past the limit. For 60.5 with key frames at 58000, 60000
      // and 62000 ms, it stops at 62000 and keeps 60000. If none qualifies, haveStartKey stays
      // false and output starts where the seek lands.
      while (reader.Next(key) == 0 && key.timeMs <= limitMs) {
        startKeyMs = key.timeMs;
        haveStartKey = true;
      }
      // The search has read past the start and changed the mode, so both are set back before the
      // frames are printed.
      reader.SetKeyFramesOnly(options.keyFrames);
      reader.SeekToSecond(fromWhole);
    }
  }
  if (options.csv) std::cout << "index,kind,time_ms,length,frame_no,stream_value,result\n";
  if (!options.json && !options.csv) {
    std::printf("%8s  %-11s  %10s  %8s  %10s  %8s  %6s\n", "index", "kind", "time_ms", "length",
                "frame_no", "stream", "result");
  }
  Frame frame;
  uint64_t index = 0;
  int32_t result = 0;
  // `index` counts printed lines, so frames passed over on the way to the start key do not use up
  // the count.
  while (options.count == 0 || index < options.count) {
    result = reader.Next(frame);
    // A missing frame is a result to print, not an end.
    if (result != JQ_OK && result != JQ_MISSING_FRAME) break;
    if (haveStartKey) {
      // Passes over what the seek delivers before the chosen key frame. Clearing the flag ends the
      // test, so later frames are not compared.
      if (!(frame.IsKey() && frame.timeMs == startKeyMs)) continue;
      haveStartKey = false;
    }
    if (options.json) {
      std::cout << DumpJson(FrameJson(index, frame), -1) << "\n";
    } else if (options.csv) {
      std::cout << index << "," << frame.Kind() << "," << frame.timeMs << "," << frame.length << ","
                << (frame.IsMissing() ? "" : std::to_string(frame.frameNo)) << ","
                << (frame.IsMissing() ? "" : std::to_string(frame.streamValue)) << ","
                << frame.result << "\n";
    } else {
      // The temporary strings behind c_str() live until the end of the whole printf statement, so
      // the pointers are valid during the call.
      std::printf("%8llu  %-11s  %10u  %8u  %10s  %8s  %6d\n",
                  static_cast<unsigned long long>(index), frame.Kind(), frame.timeMs, frame.length,
                  frame.IsMissing() ? "-" : std::to_string(frame.frameNo).c_str(),
                  frame.IsMissing() ? "-" : std::to_string(frame.streamValue).c_str(),
                  frame.result);
    }
    ++index;
  }
  // True when the loop ended by its own condition. `result` then belongs to the last printed frame
  // and may be JQ_MISSING_FRAME, so the end is reported as 0 instead.
  bool counted = options.count != 0 && index >= options.count;
  if (options.json) {
    nlohmann::ordered_json end;
    end["end_result"] = counted ? 0 : result;
    end["end"] = counted ? "count reached" : DescribeResult(result);
    end["frames"] = index;
    std::cout << DumpJson(end, -1) << "\n";
  } else if (!options.csv) {
    std::printf("end: %s after %llu frames\n",
                counted ? "count reached"
                        : (std::to_string(result) + " (" + DescribeResult(result) + ")").c_str(),
                static_cast<unsigned long long>(index));
  }
  std::cout.flush();
  // Stopping at the count is a normal end; without it, anything but JQ_END counts as damage.
  if (!counted && result != JQ_END) SetExitCode(kExitDamaged);
}

}  // namespace

// The options are shared with the callbacks, since CLI11 writes to the bound fields and runs the
// callback after this function has returned.
void AddFramesCommand(CLI::App& app) {
  auto options = std::make_shared<FramesOptions>();
  CLI::App* command = app.add_subcommand(
      "frames",
      "One line per delivered frame: index, kind (I, P, A, placeholder, missing),\n"
      "time, length, frame number, stream value, result code. FILE... is one\n"
      "recording (a container, or stream files played as a list).");
  command->add_option("files", options->files, "the recording")->required();
  command->add_flag("--keyframes", options->keyFrames, "key frames only");
  command->add_flag("--backward", options->backward,
                    "backward (key frames only), from the end or from --from");
  command
      ->add_option("--from", options->fromSeconds,
                   "start at the key frame at or before this time (seconds, fractions too)")
      ->check(CLI::NonNegativeNumber)
      ->each([options](const std::string&) { options->fromGiven = true; });
  // An explicit 0 is refused, which keeps 0 free to mean no limit.
  command->add_option("--count", options->count, "stop after N lines")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40));
  auto* json = command->add_flag("--json", options->json,
                                 "JSON lines: one object a frame, then {\"end_result\", ...}");
  command->add_flag("--csv", options->csv, "comma-separated values with a header line")
      ->excludes(json);
  command->footer(std::string("Example: jqfile frames camera1.mp6 --keyframes --from 60 --count 5\n"
                              "An end other than the end of the recording exits 1.\n") +
                  kExitCodesSee);
  command->callback([options] { RunFrames(*options); });
}

}  // namespace jqfile
