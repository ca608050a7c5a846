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
#include "FileCheck.h"
#include "FileProbe.h"
#include "Inputs.h"
#include "Json.h"
#include "Manifest.h"
#include "Output.h"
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
  bool manifest = false;  // OUTPUT.manifest.json beside the clip
  bool json = false;      // the clip's facts (or the manifest) on stdout instead of the summary
  bool overwrite = false;
};

void RunCut(const CutOptions& options) {
  if (options.fromSeconds < 0) throw CToolError(kExitUsage, "--from must not be negative");
  if (options.toSeconds >= 0 && options.toSeconds <= options.fromSeconds) {
    throw CToolError(kExitUsage, "--to must lie after --from");
  }
  CReader reader;
  reader.Open(options.files, EOpenMode::kReadOnly);
  if (options.fromSeconds > 0) CheckTimeInRecording(reader, "--from", options.fromSeconds);
  COutputFile output(options.output, options.files, options.overwrite);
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
  if (startMs >= toMs) {
    throw CToolError(kExitUsage, options.files[0] + ": no key frame before --to (the first is at " +
                                     FormatSeconds(startMs / 1000.0) + ")");
  }

  // All records forward from the start; the clip takes every record from
  // that key frame on, audio with the video it follows, up to --to.
  reader.Rewind();
  reader.SetKeyFramesOnly(false);
  // The writer reports a file it cannot create only by retrying; try first.
  if (std::FILE* probe = std::fopen(output.tempPath().c_str(), "wb")) {
    std::fclose(probe);
  } else {
    throw CToolError(kExitOutput,
                     options.output + ": cannot be created (" + std::strerror(errno) + ")");
  }
  std::error_code removeError;
  fs::remove(output.tempPath(), removeError);
  CRecorder recorder;
  recorder.Start(output.tempPath());
  CProgress progress("cut");
  bool inClip = false;
  uint64_t video = 0, keys = 0, audio = 0, skipped = 0, calls = 0;
  uint32_t lastMs = startMs;
  uint32_t firstMs = startMs;  // of the first video frame the clip took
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
      if (inClip && frame.timeMs >= toMs) break;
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
      if (video++ == 0) firstMs = frame.timeMs;
      if (frame.IsKey()) ++keys;
    }
  }
  if (!recorder.StopAndWait(60000)) {
    throw CToolError(kExitOutput, options.output + ": the writer failed or did not finish");
  }
  output.Commit();
  if (result != JQ_OK && result != JQ_MISSING_FRAME && result != JQ_END) {
    PrintError(options.files[0] + ": reading stopped early: " + DescribeResult(result) +
               "; the clip holds what came before");
    SetExitCode(kExitDamaged);
  }
  if (options.manifest || options.json) {
    nlohmann::ordered_json facts;
    facts["clip"] = {{"from_s", options.fromSeconds},
                     {"to_s", options.toSeconds < 0 ? nlohmann::ordered_json(nullptr)
                                                    : nlohmann::ordered_json(options.toSeconds)},
                     {"start_key_frame_ms", startMs},
                     {"end_ms", lastMs}};
    facts["frames"] = {{"video", video}, {"key", keys}, {"audio", audio}, {"refused", skipped}};
    if (options.manifest) {
      facts = BuildManifest("cut", options.files, options.output, facts);
      WriteManifest(options.output, facts);
    }
    if (options.json) {
      std::cout << DumpJson(facts, 2) << "\n";
      return;
    }
  }
  std::printf("%s: %llu video frames (%llu key), %llu audio, from %s to %s of %s%s\n",
              options.output.c_str(), static_cast<unsigned long long>(video),
              static_cast<unsigned long long>(keys), static_cast<unsigned long long>(audio),
              FormatSeconds(firstMs / 1000.0).c_str(), FormatSeconds(lastMs / 1000.0).c_str(),
              options.files[0].c_str(),
              skipped != 0
                  ? (" (" + std::to_string(skipped) + (skipped == 1 ? " record" : " records") +
                     " refused: not whole, or before the first key frame)")
                        .c_str()
                  : "");
  if (skipped != 0) SetExitCode(kExitDamaged);
  // Damage the reader passed over (a record it would not deliver) leaves no
  // trace in the clip: the bytes tell. A torn tail of an unfinished file is
  // a crash's normal end, not counted.
  size_t damage = 0;
  for (const std::string& file : options.files) {
    for (const Finding& f : CheckFileBytes(file, ProbeFile(file))) {
      damage += f.kind != "torn_record" && f.kind != "trailing_bytes" && f.kind != "stale_sidecar";
    }
  }
  if (damage != 0) {
    PrintError(options.files[0] + (options.files.size() > 1 ? " (and the files after it)" : "") +
               ": the recording is damaged (jqfile verify lists where); the clip holds what "
               "could be read");
    SetExitCode(kExitDamaged);
  }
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
                      "start (seconds): the clip starts at the key frame at or before it");
  command->add_option("--to", options->toSeconds,
                      "end (seconds): the frames before it; default: the end");
  command->add_option("-o,--output", options->output, "the clip (a name ending in .mp6)")
      ->required();
  command->add_flag("--manifest", options->manifest,
                    "also write OUT.manifest.json: every input and the clip with size and SHA-256");
  command->add_flag("--json", options->json,
                    "the clip's facts (with --manifest, the manifest) as JSON");
  AddOverwriteFlags(command, options->overwrite);
  command->footer(std::string("Example: jqfile cut camera1.mp6 --from 60 --to 90 -o clip.mp6\n") +
                  kExitCodesSee);
  command->callback([options] { RunCut(*options); });
}

}  // namespace jqfile
