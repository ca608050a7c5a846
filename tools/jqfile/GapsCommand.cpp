// jqfile gaps: the stretches of missing frames, with their start and length.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "Progress.h"
#include "Reader.h"
#include "Scan.h"
#include "Tool.h"

namespace jqfile {
namespace {

struct GapsOptions {
  std::vector<std::string> files;
  bool json = false;
};

// Scans the whole recording once and prints the gaps gathered in the stats, as JSON or as a table.
// The files given are opened together as one recording.
void RunGaps(const GapsOptions& options) {
  CReader reader;
  reader.Open(options.files, EOpenMode::kReadOnly);
  CProgress progress("gaps");
  RecordingStats stats = ScanRecording(reader, &progress);
  // The scan counts placeholders and missing-frame reports separately; the sum serves containers
  // and stream files alike.
  uint64_t missing = stats.placeholders + stats.missingReports;
  if (options.json) {
    nlohmann::ordered_json document;
    document["file"] = options.files[0];
    // Present only for a recording of several files; "file" always names the first one.
    if (options.files.size() > 1) document["files"] = options.files;
    document["duration_ms"] = reader.durationMs();
    document["missing_frames"] = missing;
    document["reported_as"] = reader.isContainer() ? "placeholder" : "missing";
    // Made an array explicitly, so that a recording without gaps gives [] and not null.
    nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
    for (const Gap& gap : stats.gaps) {
      gaps.push_back(
          {{"start_ms", gap.startMs}, {"frames", gap.frames}, {"length_ms", gap.lengthMs}});
    }
    document["gaps"] = gaps;
    std::cout << DumpJson(document, 2) << "\n";
    return;
  }
  std::printf("%s: %zu gap%s, %llu missing frame%s (%s)\n", options.files[0].c_str(),
              stats.gaps.size(), stats.gaps.size() == 1 ? "" : "s",
              static_cast<unsigned long long>(missing), missing == 1 ? "" : "s",
              reader.isContainer() ? "placeholders" : "missing-frame reports");
  // Without gaps the summary line is the whole output, with no table header.
  if (stats.gaps.empty()) return;
  std::printf("%12s  %10s  %8s  %12s\n", "start", "start_ms", "frames", "length");
  for (const Gap& gap : stats.gaps) {
    // Dividing by 1000.0 keeps the fraction: 1500 ms becomes 1.5 s, where integer division would
    // give 1.
    std::printf("%12s  %10u  %8u  %12s\n", FormatClock(gap.startMs / 1000.0).c_str(), gap.startMs,
                gap.frames, FormatSeconds(gap.lengthMs / 1000.0).c_str());
  }
}

}  // namespace

void AddGapsCommand(CLI::App& app) {
  auto options = std::make_shared<GapsOptions>();
  CLI::App* command = app.add_subcommand(
      "gaps",
      "The stretches of missing video frames (placeholders of a container, missing-\n"
      "frame reports of stream files) with their start time and length. FILE... is\n"
      "one recording.");
  command->add_option("files", options->files, "the recording")->required();
  command->add_flag("--json", options->json, "one JSON document");
  command->footer(std::string("Example: jqfile gaps camera1.mp6\n") + kExitCodesSee);
  command->callback([options] { RunGaps(*options); });
}

}  // namespace jqfile
