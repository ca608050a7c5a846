// jqfile cut: a clip in the native format, written through the writer
// handle, from the key frame at or before --from up to --to.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Inputs.h"
#include "Progress.h"
#include "Reader.h"
#include "Recorder.h"
#include "Tool.h"

namespace fs = std::filesystem;

namespace jqfile {
namespace {

struct CutOptions {
  std::vector<std::string> files;
  double fromSeconds = 0;
  double toSeconds = -1;  // -1: to the end
  std::string output;
};

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

void RunCut(const CutOptions& options) {
  if (options.fromSeconds < 0) throw CToolError(kExitUsage, "--from must not be negative");
  if (options.toSeconds >= 0 && options.toSeconds <= options.fromSeconds) {
    throw CToolError(kExitUsage, "--to must lie after --from");
  }
  for (const std::string& file : options.files) {
    std::string sidecar = SidecarPath(options.output);
    if (SameFile(file, options.output) || (!sidecar.empty() && SameFile(file, sidecar))) {
      throw CToolError(kExitUsage, options.output + ": is an input; give another output name");
    }
  }
  CReader reader;
  reader.Open(options.files, EOpenMode::kReadOnly);
  auto fromMs = static_cast<uint64_t>(std::llround(options.fromSeconds * 1000));
  uint64_t toMs = options.toSeconds < 0
                      ? UINT64_MAX
                      : static_cast<uint64_t>(std::llround(options.toSeconds * 1000));

  // The key frame at or before --from: the last key frame not after it (the
  // first key frame when --from lies before all of them).
  reader.Rewind();
  reader.SetKeyFramesOnly(true);
  Frame frame;
  bool haveStart = false;
  uint32_t startMs = 0;
  while (reader.Next(frame) == 0) {
    if (haveStart && frame.timeMs > fromMs) break;
    startMs = frame.timeMs;
    haveStart = true;
  }
  if (!haveStart)
    throw CToolError(kExitUnreadable, options.files[0] + ": holds no key frame to cut from");
  if (startMs > toMs) {
    throw CToolError(kExitUsage, options.files[0] + ": no key frame before --to (the first is at " +
                                     FormatSeconds(startMs / 1000.0) + ")");
  }

  // All records forward from the start; the clip takes every record from
  // that key frame on, audio with the video it follows, up to --to.
  reader.Rewind();
  reader.SetKeyFramesOnly(false);
  // The writer reports a file it cannot create only by retrying; try first.
  if (std::FILE* probe = std::fopen(options.output.c_str(), "wb")) {
    std::fclose(probe);
  } else {
    throw CToolError(kExitOutput,
                     options.output + ": cannot be created (" + std::strerror(errno) + ")");
  }
  std::error_code removeError;
  fs::remove(options.output, removeError);
  if (!SidecarPath(options.output).empty()) fs::remove(SidecarPath(options.output), removeError);
  CRecorder recorder;
  recorder.Start(options.output);
  CProgress progress("cut");
  bool inClip = false;
  uint64_t video = 0, keys = 0, audio = 0, skipped = 0, calls = 0;
  uint32_t lastMs = startMs;
  int32_t result = 0;
  for (;;) {
    result = reader.Next(frame);
    if (result != JQ_OK && result != JQ_MISSING_FRAME) break;
    if (++calls % 256 == 0)
      progress.Update(frame.timeMs,
                      static_cast<double>(toMs == UINT64_MAX ? reader.durationMs() : toMs));
    if (frame.IsMissing() || frame.IsPlaceholder()) continue;  // the writer fills gaps itself
    if (!frame.IsAudio()) {
      if (!inClip && frame.IsKey() && frame.timeMs == startMs) inClip = true;
      if (inClip && frame.timeMs > toMs) break;
      lastMs = frame.timeMs;
    }
    if (!inClip) continue;
    if (!recorder.Input(frame.data, frame.length, frame.streamValue)) {
      if (recorder.failed()) break;
      ++skipped;
      continue;
    }
    if (frame.IsAudio()) {
      ++audio;
    } else {
      ++video;
      if (frame.IsKey()) ++keys;
    }
  }
  if (!recorder.StopAndWait(60000)) {
    throw CToolError(kExitOutput, options.output + ": the writer failed or did not finish");
  }
  if (result != JQ_OK && result != JQ_MISSING_FRAME && result != JQ_END) {
    PrintError(options.files[0] + ": reading stopped early: " + DescribeResult(result) +
               "; the clip holds what came before");
    SetExitCode(kExitDamaged);
  }
  std::printf("%s: %llu video frames (%llu key), %llu audio, from %s to %s of %s%s\n",
              options.output.c_str(), static_cast<unsigned long long>(video),
              static_cast<unsigned long long>(keys), static_cast<unsigned long long>(audio),
              FormatSeconds(startMs / 1000.0).c_str(), FormatSeconds(lastMs / 1000.0).c_str(),
              options.files[0].c_str(),
              skipped != 0 ? (" (" + std::to_string(skipped) + " records refused)").c_str() : "");
}

}  // namespace

void AddCutCommand(CLI::App& app) {
  auto options = std::make_shared<CutOptions>();
  CLI::App* command = app.add_subcommand(
      "cut",
      "Writes a clip as a container through the library's writer: from the key frame\n"
      "at or before --from up to --to, with its own header and index. FILE... is one\n"
      "recording; without times a stream list becomes one container.");
  command->add_option("files", options->files, "the recording")->required();
  command->add_option("--from", options->fromSeconds,
                      "start (seconds; the key frame at or before)");
  command->add_option("--to", options->toSeconds, "end (seconds, inclusive; default: the end)");
  command->add_option("-o,--output", options->output, "the clip (a name ending in .mp6)")
      ->required();
  command->footer(std::string("Example: jqfile cut camera1.mp6 --from 60 --to 90 -o clip.mp6\n") +
                  kExitCodesHelp);
  command->callback([options] { RunCut(*options); });
}

}  // namespace jqfile
