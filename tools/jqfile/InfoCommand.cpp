// jqfile info: what the reader reports about a file, and what one pass over
// its frames finds.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Inputs.h"
#include "Json.h"
#include "Parallel.h"
#include "Progress.h"
#include "Scan.h"
#include "Tool.h"
#ifdef JQFILE_HAVE_MEDIA
#include "media/StreamFacts.h"
#endif

namespace jqfile {
namespace {

struct InfoOptions {
  std::vector<std::string> files;
  bool list = false;
  bool json = false;
  bool recursive = false;
  unsigned jobs = 1;
};

// The info of one recording, or {"file", "error"} when it cannot be read.
nlohmann::ordered_json InfoOf(const std::vector<std::string>& paths, int& exitCode) {
  try {
    CReader reader;
    reader.Open(paths, EOpenMode::kReadOnly);
#ifdef JQFILE_HAVE_MEDIA
    // The video's facts from the first key frame's parameter sets.
    std::vector<uint8_t> firstKey;
    RecordingStats stats = ScanRecording(reader, nullptr, [&firstKey](const Frame& frame) {
      if (firstKey.empty() && frame.IsKey()) firstKey.assign(frame.data, frame.data + frame.length);
    });
    nlohmann::ordered_json info = InfoJson(reader, paths, stats);
    info["video"] =
        media::StreamFactsJson(media::ReadStreamFactsOfRecord(firstKey.data(), firstKey.size()));
    return info;
#else
    RecordingStats stats = ScanRecording(reader, nullptr);
    return InfoJson(reader, paths, stats);
#endif
  } catch (const CToolError& e) {
    exitCode = e.exitCode();
    return nlohmann::ordered_json{{"file", paths[0]}, {"error", e.what()}};
  }
}

void RunInfo(const InfoOptions& options) {
  std::vector<std::string> files = ExpandInputs(options.files, options.recursive);
  std::vector<std::vector<std::string>> recordings;
  if (options.list) {
    recordings.push_back(files);
  } else {
    for (const std::string& file : files) recordings.push_back({file});
  }
  std::vector<nlohmann::ordered_json> results(recordings.size());
  std::vector<int> codes(recordings.size(), 0);
  CProgress progress("info");
  std::atomic<size_t> done{0};
  RunJobs(recordings.size(), options.jobs, [&](size_t i) {
    results[i] = InfoOf(recordings[i], codes[i]);
    progress.Update(static_cast<double>(++done), static_cast<double>(recordings.size()));
  });
  int exitCode = 0;
  for (int code : codes) exitCode = std::max(exitCode, code);
  if (options.json) {
    nlohmann::ordered_json document;
    document["recordings"] = results;
    std::cout << DumpJson(document, 2) << "\n";
  } else {
    bool first = true;
    for (const nlohmann::ordered_json& result : results) {
      if (result.contains("error")) {
        PrintError(result["error"].get<std::string>());
        continue;
      }
      if (!first) std::cout << "\n";
      first = false;
      std::cout << InfoText(result);
#ifdef JQFILE_HAVE_MEDIA
      std::cout << "  video:         " << media::StreamFactsText(result["video"]) << "\n";
#endif
    }
  }
  SetExitCode(exitCode);
}

}  // namespace

void AddInfoCommand(CLI::App& app) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* command = app.add_subcommand(
      "info",
      "What a file is: kind, duration, size, standard, type code, and what one pass\n"
      "over its frames finds (frames, key frames, audio, gaps, bitrate).");
  command->add_option("files", options->files, "recording files (or folders with -r)")->required();
  command->add_flag("--list", options->list, "the files are one stream list, played as one");
  command->add_flag("--json", options->json, "one JSON document: {\"recordings\": [...]}");
  command->add_flag("-r,--recursive", options->recursive, "walk folders for files");
  command->add_option("-j,--jobs", options->jobs, "files read in parallel")
      ->check(CLI::Range(1u, 64u));
  command->footer(std::string("Example: jqfile info camera1.mp6 camera2.mp6\n") + kExitCodesSee);
  command->callback([options] { RunInfo(*options); });
}

}  // namespace jqfile
