// jqfile repair: opens an unfinished container so that the library repairs
// it, and reports what was recovered and whether it was written back.
#include <algorithm>
#include <cstdio>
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
#include "Output.h"
#include "Reader.h"
#include "Recorder.h"
#include "Scan.h"
#include "TempDir.h"
#include "Tool.h"

namespace jqfile {
namespace {

// Filled by the command line parser, but the combinations are checked in RunRepair: rebuildIndex
// needs an output, and output excludes dryRun. An empty output means FILE itself is repaired, or a
// private copy in a dry run.
struct RepairOptions {
  std::string file;
  bool dryRun = false;
  bool json = false;
  std::string output;         // -o: the repaired recording goes there
  bool rebuildIndex = false;  // a finalized file's index built again from its records
  bool overwrite = false;
};

// A private copy of a finalized container made to look unfinished: the
// header's index fields cleared and the index left out, so that the
// library's repair walks the frame records and builds the index again.
std::string CopyWithoutIndex(const std::string& path, const FileProbe& probe,
                             const std::string& folder) {
  std::string target = (std::filesystem::path(folder) / "rebuild.mp6").string();
  // Both handles own their files, so when only one open succeeds, the throw below still closes it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(target.c_str(), "wb"),
                                                      &std::fclose);
  if (!in || !out) throw CToolError(kExitOutput, path + ": cannot be copied to " + folder);
  // Copying stops where the index begins, provided the offset in the header lies between the end
  // of the header and the end of the file. An offset of 5000 in a file of 6000 bytes gives a copy
  // of 5000 bytes. With an offset outside that range the whole file is copied, because the header
  // then does not tell where the records end.
  uint64_t end = probe.fileSize;
  if (probe.indexOffset >= kContainerHeaderSize && probe.indexOffset <= probe.fileSize) {
    end = probe.indexOffset;
  }
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t copied = 0;
  while (copied < end) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - copied));
    size_t got = std::fread(buffer.data(), 1, want, in.get());
    // A file that became shorter since it was probed ends the copy here; without this the loop
    // would never reach `end`.
    if (got == 0) break;
    // Only the first chunk holds the header, so the clearing is tied to copied == 0; in a later
    // chunk the same buffer positions would be frame data. The bytes are cleared in the buffer
    // before it is written, and the input is open for reading only.
    if (copied == 0 && got >= kContainerHeaderSize) {
      std::fill(buffer.begin() + 32, buffer.begin() + 72, 0);  // written at finalization
    }
    if (std::fwrite(buffer.data(), 1, got, out.get()) != got) {
      throw CToolError(kExitOutput, target + ": writing the private copy failed");
    }
    copied += got;
  }
  // Buffered bytes may fail to reach the disk only at the close, so its result is checked here.
  // release() hands the file over first, or the smart pointer would close it a second time.
  if (std::fclose(out.release()) != 0) throw CToolError(kExitOutput, target + ": writing failed");
  return target;
}

// repair -o NEW and --rebuild-index: the recording read through the library
// (an unfinished one repaired in memory, a finalized one with its index
// built again from a private copy) and written through the writer to NEW.
// FILE and its sidecar stay as they are.
void RunRepairTo(const RepairOptions& options, const FileProbe& before) {
  // The writer fills output.tempPath(), and Commit is reached only after the writer has closed
  // that file and at least one key frame was taken. Each throw on the way leaves without
  // committing.
  COutputFile output(options.output, {options.file}, options.overwrite);
  // Declared before the reader, so that on leaving the function the reader is destroyed first and
  // has let go of the copy before the folder object goes.
  std::unique_ptr<CTempDir> copyFolder;
  std::string source = options.file;
  // For an unfinished file the flag changes nothing: opening it already builds the index in
  // memory, so no stripped copy is needed.
  bool rebuilt = before.finalized && options.rebuildIndex;
  if (rebuilt) {
    copyFolder = std::make_unique<CTempDir>("jqfile-rebuild");
    source = CopyWithoutIndex(options.file, before, copyFolder->path());
  }
  CReader reader;
  // Read-only mode matters for an unfinished FILE opened directly: Open then holds it for writing,
  // or reads a private copy if it cannot, which keeps the library from writing the repair back
  // into it.
  reader.Open({source}, EOpenMode::kReadOnly);
  CRecorder recorder;
  recorder.Start(output.tempPath());
  // The scan counts what was read, not what the writer took. These counters are subtracted from
  // its totals later: 100 video frames read with 3 refused are reported as 97. A refused key frame
  // counts in both refusedVideo and refusedKeys.
  uint64_t refused = 0, refusedVideo = 0, refusedKeys = 0, refusedAudio = 0;
  RecordingStats stats = ScanRecording(reader, nullptr, [&](const Frame& frame) {
    // Handing these on would count a plain gap as refused records, and any refused record turns
    // the exit code to damaged.
    if (frame.IsMissing() || frame.IsPlaceholder()) return;  // the writer fills gaps itself
    // Input returns false for a record that is not whole or comes before the first key frame, but
    // also for every record once the writer has failed. The failed() test keeps the latter out of
    // the counts; the failure itself is thrown after the scan.
    if (!recorder.Input(frame.data, frame.length, frame.streamValue) && !recorder.failed()) {
      ++refused;
      if (frame.IsVideo()) ++refusedVideo;
      if (frame.IsKey()) ++refusedKeys;
      if (frame.IsAudio()) ++refusedAudio;
    }
  });
  // Input only queues; the writer thread does the writing, so the file is complete only once its
  // close was reported. The limit applies to draining the queue and again to waiting for the
  // close, so this can take about two minutes in the worst case.
  if (!recorder.StopAndWait(60000) || recorder.failed()) {
    throw CToolError(kExitOutput, options.output + ": the writer failed or did not finish");
  }
  // Equality covers both cases: no key frame was read (0 and 0), or each one read was refused (say
  // 4 and 4). The recorder takes nothing before a key frame, so no output file was made and there
  // is nothing to commit.
  if (stats.keyFrames == refusedKeys) {
    throw CToolError(kExitDamaged,
                     options.file + ": no whole key frame could be recovered; nothing written");
  }
  output.Commit();
  uint32_t durationMs = reader.durationMs();
  // What could not be recovered: the stretches of the input's bytes that
  // hold no record, and a torn record.
  std::vector<Finding> lost;
  // The check runs on FILE with the probe taken from it, not on the stripped copy, so the offsets
  // reported are those of the user's file.
  for (const Finding& f : CheckFileBytes(options.file, before)) {
    if (f.kind == "skipped_bytes" || f.kind == "trailing_bytes" || f.kind == "torn_record" ||
        f.kind == "after_file_end") {
      lost.push_back(f);
    }
  }
  // Any result other than the regular end means that reading broke off and later records were not
  // reached. What was read up to there is still kept in the output.
  bool stopped = stats.endResult != JQ_END;
  nlohmann::ordered_json report;
  report["file"] = options.file;
  report["output"] = options.output;
  report["was_finalized"] = before.finalized;
  // Also true for an unfinished input, whose index was built while it was opened.
  report["index_rebuilt"] = rebuilt || !before.finalized;
  report["size_bytes"] = before.fileSize;
  report["recovered"] = {{"video_frames", stats.videoFrames - refusedVideo},
                         {"key_frames", stats.keyFrames - refusedKeys},
                         {"audio_frames", stats.audioFrames - refusedAudio},
                         {"placeholders", stats.placeholders},
                         {"duration_ms", durationMs}};
  report["refused_records"] = refused;
  nlohmann::ordered_json notRecovered = nlohmann::ordered_json::array();
  for (const Finding& f : lost) {
    // A negative offset marks a finding without a position and becomes null in the report. Both
    // branches are wrapped as JSON values because the conditional operator needs a common type.
    notRecovered.push_back({{"offset", f.offset < 0 ? nlohmann::ordered_json(nullptr)
                                                    : nlohmann::ordered_json(f.offset)},
                            {"detail", f.detail}});
  }
  nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
  for (const Gap& gap : stats.gaps) {
    gaps.push_back(
        {{"start_ms", gap.startMs}, {"frames", gap.frames}, {"length_ms", gap.lengthMs}});
  }
  report["not_recovered"] = notRecovered;
  report["gaps"] = gaps;
  report["reading_stopped"] = stopped ? nlohmann::ordered_json(DescribeResult(stats.endResult))
                                      : nlohmann::ordered_json(nullptr);
  if (options.json) {
    std::cout << DumpJson(report, 2) << "\n";
  } else {
    std::printf("%s: %s container, %llu bytes%s\n", options.file.c_str(),
                before.finalized ? "finalized" : "unfinished",
                static_cast<unsigned long long>(before.fileSize),
                rebuilt ? "; its index built again from the frame records" : "");
    std::printf("  recovered: %llu video frames (%llu key), %llu audio, %llu placeholders, %s\n",
                static_cast<unsigned long long>(stats.videoFrames - refusedVideo),
                static_cast<unsigned long long>(stats.keyFrames - refusedKeys),
                static_cast<unsigned long long>(stats.audioFrames - refusedAudio),
                static_cast<unsigned long long>(stats.placeholders),
                FormatSeconds(durationMs / 1000.0).c_str());
    for (const Gap& gap : stats.gaps) {
      std::printf("  missing:   %u frame%s at %s (%u ms)\n", gap.frames, gap.frames == 1 ? "" : "s",
                  FormatClock(gap.startMs / 1000.0).c_str(), gap.startMs);
    }
    for (const Finding& f : lost) {
      std::printf("  not recovered: %s\n", DescribeFinding(f).c_str());
    }
    if (refused != 0) {
      std::printf("  refused:   %llu record%s not whole, or before the first key frame\n",
                  static_cast<unsigned long long>(refused), refused == 1 ? "" : "s");
    }
    if (stopped) {
      std::printf("  reading stopped early: %s\n", DescribeResult(stats.endResult).c_str());
    }
    std::printf("  written:   %s; %s and its sidecar are unchanged\n", options.output.c_str(),
                options.file.c_str());
  }
  // The output is already committed here; the exit code only tells a script that the recovery was
  // partial.
  if (stopped || refused != 0) SetExitCode(kExitDamaged);
}

// Sorts the cases in order: a stream file is turned away, -o goes to RunRepairTo, a finalized file
// is only checked and reported, and an unfinished one is repaired in place or, in a dry run, on a
// copy. The probe is taken before anything is opened, because the repair can change the file and
// the report compares both states.
void RunRepair(const RepairOptions& options) {
  CheckInputFile(options.file);
  FileProbe before = ProbeFile(options.file);
  if (!before.container) {
    CReader probeReader;
    probeReader.Open({options.file}, EOpenMode::kReadOnly);  // throws for a non-recording
    throw CToolError(kExitUnreadable, options.file +
                                          ": a stream file, not a container: it has no index to "
                                          "repair (cut turns stream files into a container)");
  }
  if (options.rebuildIndex && options.output.empty()) {
    throw CToolError(kExitUsage, "--rebuild-index writes a new recording: give -o NEW");
  }
  // Tested before the finalized case, so a finalized file given with -o but without
  // --rebuild-index is also read and written anew, using the index it has.
  if (!options.output.empty()) {
    if (options.dryRun) throw CToolError(kExitUsage, "--dry-run and -o: choose one");
    RunRepairTo(options, before);
    return;
  }
  nlohmann::ordered_json report;
  report["file"] = options.file;
  report["dry_run"] = options.dryRun;
  report["was_finalized"] = before.finalized;
  report["size_bytes"] = before.fileSize;
  report["sidecar_entries_before"] = before.sidecarExists ? before.sidecarEntries : 0;
  if (before.finalized) {
    // Finalized, but is its index whole? Entries that name no record, and
    // records no entry names, are what --rebuild-index recovers.
    size_t indexDamage = 0;
    // Other kinds of finding, such as a torn record, are not index damage: a file with only those
    // is still reported as having nothing to repair.
    for (const Finding& f : CheckFileBytes(options.file, before)) {
      if (f.kind == "index_entry" || f.kind == "entry_order" || f.kind == "unindexed_record") {
        ++indexDamage;
      }
    }
    report["written_back"] = false;
    report["index_damaged"] = indexDamage != 0;
    if (options.json) {
      std::cout << DumpJson(report, 2) << "\n";
    } else if (indexDamage != 0) {
      std::printf(
          "%s: finalized, but its index is damaged (jqfile verify lists it); "
          "jqfile repair --rebuild-index %s -o NEW recovers every intact record\n",
          options.file.c_str(), options.file.c_str());
    } else {
      std::printf("%s: finalized already, nothing to repair\n", options.file.c_str());
    }
    // This branch only diagnoses and leaves the file as it was, so the damage must show in the
    // exit code.
    if (indexDamage != 0) SetExitCode(kExitDamaged);
    return;
  }
  std::unique_ptr<CTempDir> copyFolder;
  std::string target = options.file;
  // The sidecar is copied along because the repair draws on it; without it the dry run could
  // recover something other than the real repair would.
  if (options.dryRun) {
    copyFolder = std::make_unique<CTempDir>("jqfile-repair");
    target = CopyWithSidecar(options.file, copyFolder->path());
  }
  CReader reader;
  // Repair mode skips the write hold that Open takes in read-only mode, since that hold would keep
  // the library from writing the index and header back.
  reader.Open({target}, EOpenMode::kRepair);
  RecordingStats stats = ScanRecording(reader, nullptr);
  // Taken before Close, which resets the duration to 0. The reader is closed before the second
  // probe, so that the probe looks at the file after the library has let go of it.
  uint32_t durationMs = reader.durationMs();
  reader.Close();
  FileProbe after = ProbeFile(target);
  // The 80 is the same header size as kHeaderBytes in Recorder.cpp. With 10000 bytes before the
  // repair and 9000 bytes of records, 9080 are covered and 920 lost. The size from before is used
  // because writing back an index changes the file, and the comparison keeps the unsigned
  // subtraction from wrapping.
  uint64_t covered = 80 + stats.recordBytes;
  uint64_t lost = before.fileSize > covered ? before.fileSize - covered : 0;
  report["recovered"] = {{"video_frames", stats.videoFrames},
                         {"key_frames", stats.keyFrames},
                         {"audio_frames", stats.audioFrames},
                         {"placeholders", stats.placeholders},
                         {"duration_ms", durationMs}};
  report["lost_bytes"] = lost;
  // Judged by the state of the file on disk after the repair, since a successful open does not
  // tell whether anything was written back. In a dry run this and sidecar_deleted describe the
  // private copy.
  report["written_back"] = after.finalized;
  report["sidecar_deleted"] = before.sidecarExists && !after.sidecarExists;
  if (options.json) {
    std::cout << DumpJson(report, 2) << "\n";
  } else {
    std::printf("%s: unfinished container, %llu bytes, sidecar index with %llu entries%s\n",
                options.file.c_str(), static_cast<unsigned long long>(before.fileSize),
                static_cast<unsigned long long>(before.sidecarEntries),
                before.sidecarExists ? "" : " (none: the frame records are walked)");
    std::printf("  recovered: %llu video frames (%llu key), %llu audio, %llu placeholders, %s\n",
                static_cast<unsigned long long>(stats.videoFrames),
                static_cast<unsigned long long>(stats.keyFrames),
                static_cast<unsigned long long>(stats.audioFrames),
                static_cast<unsigned long long>(stats.placeholders),
                FormatSeconds(durationMs / 1000.0).c_str());
    std::printf("  lost:      %llu bytes after the last record recovered\n",
                static_cast<unsigned long long>(lost));
    if (options.dryRun) {
      std::printf("  dry run:   the repair was made on a private copy; %s is unchanged\n",
                  options.file.c_str());
    } else if (after.finalized) {
      // Without a sidecar beforehand nothing is said about one; otherwise the second probe decides
      // between kept and deleted.
      std::printf("  written back: index and header%s\n", !before.sidecarExists ? ""
                                                          : after.sidecarExists
                                                              ? "; sidecar kept"
                                                              : "; sidecar deleted");
    } else {
      // Asked only now: an open for writing during the repair would itself
      // have kept the library from writing back.
      std::FILE* writable = std::fopen(target.c_str(), "r+b");
      // The mode r+b neither creates nor truncates the file, and the test writes nothing, so the
      // handle is closed at once.
      if (writable != nullptr) std::fclose(writable);
      std::printf(
          "  not written back: %s; the repair lived in memory only and the\n"
          "  file is unchanged\n",
          writable != nullptr ? "another process has the file open for writing"
                              : "the file cannot be written");
    }
  }
  // A dry run does not set this code, even when its copy stayed unfinished.
  if (!options.dryRun && !after.finalized) SetExitCode(kExitDamaged);
}

}  // namespace

void AddRepairCommand(CLI::App& app) {
  // Shared ownership is needed because the parser keeps references to these fields and fills them
  // after this function has returned.
  auto options = std::make_shared<RepairOptions>();
  CLI::App* command = app.add_subcommand(
      "repair",
      "Opens an unfinished container: the library rebuilds its index from the sidecar\n"
      "and the frame records, and writes index and header back when no other process\n"
      "writes the file. With -o NEW the repaired recording is written to NEW and FILE\n"
      "stays as it is; --rebuild-index -o NEW does it for a finalized file whose index\n"
      "is damaged. Reports what was recovered and what could not be.");
  command->add_option("file", options->file, "the container")->required();
  command->add_flag("--dry-run", options->dryRun,
                    "repair a private copy and report; the file is not touched");
  command->add_flag("--json", options->json, "one JSON document");
  command->add_option("-o,--output", options->output,
                      "write the repaired recording to this new file; FILE and its sidecar "
                      "stay as they are");
  command->add_flag("--rebuild-index", options->rebuildIndex,
                    "a finalized file whose index is damaged: the index built again from the "
                    "frame records (with -o)");
  AddOverwriteFlags(command, options->overwrite);
  command->footer(std::string("Example: jqfile repair --dry-run camera1.mp6\n"
                              "       jqfile repair --rebuild-index camera1.mp6 -o fixed.mp6\n") +
                  kExitCodesSee);
  // The lambda captures the pointer by value, which keeps the options alive until the command
  // runs.
  command->callback([options] { RunRepair(*options); });
}

}  // namespace jqfile
