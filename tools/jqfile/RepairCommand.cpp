// jqfile repair: opens an unfinished container so that the library repairs
// it, and reports what was recovered and whether it was written back.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "Commands.h"
#include "FileProbe.h"
#include "Inputs.h"
#include "Json.h"
#include "Reader.h"
#include "Scan.h"
#include "TempDir.h"
#include "Tool.h"

namespace jqfile {
namespace {

struct RepairOptions {
  std::string file;
  bool dryRun = false;
  bool json = false;
};

// Probes the file before and after the library has opened it and judges the outcome by comparing
// the two, since the open itself does not tell whether a repair reached the disk.
void RunRepair(const RepairOptions& options) {
  CheckInputFile(options.file);
  // Taken before the open, which may change the header, the size and the sidecar.
  FileProbe before = ProbeFile(options.file);
  if (!before.container) {
    // Both ways out of this branch throw. The open is there for its error message: a file that is
    // no recording is refused here, and only a readable stream file gets the message below.
    CReader probeReader;
    probeReader.Open({options.file}, EOpenMode::kReadOnly);  // throws for a non-recording
    throw CToolError(kExitUnreadable, options.file +
                                          ": a stream file, not a container: it has no index to "
                                          "repair (cut turns stream files into a container)");
  }
  nlohmann::ordered_json report;
  report["file"] = options.file;
  report["dry_run"] = options.dryRun;
  report["was_finalized"] = before.finalized;
  report["size_bytes"] = before.fileSize;
  report["sidecar_entries_before"] = before.sidecarExists ? before.sidecarEntries : 0;
  // This early report has no "recovered", "lost_bytes" or "sidecar_deleted", so a reader of the
  // JSON must look at "was_finalized" first. The exit code is left alone.
  if (before.finalized) {
    report["written_back"] = false;
    if (options.json) {
      std::cout << DumpJson(report, 2) << "\n";
    } else {
      std::printf("%s: finalized already, nothing to repair\n", options.file.c_str());
    }
    return;
  }
  // Declared outside the branch so that the folder object outlives the reader and the second
  // probe, which both use the copy.
  std::unique_ptr<CTempDir> copyFolder;
  std::string target = options.file;
  if (options.dryRun) {
    copyFolder = std::make_unique<CTempDir>("jqfile-repair");
    // The sidecar goes along because the index is rebuilt from it; without it the dry run could
    // recover something else than the real repair.
    target = CopyWithSidecar(options.file, copyFolder->path());
  }
  CReader reader;
  // kRepair opens without the write guard that a read-only open puts on an unfinished container,
  // as the guard would keep the library from writing back. In a dry run this affects only the
  // copy.
  reader.Open({target}, EOpenMode::kRepair);
  RecordingStats stats = ScanRecording(reader, nullptr);
  // Read before Close, which sets the duration to zero. The second probe comes after Close, once
  // the reader has let go of the file.
  uint32_t durationMs = reader.durationMs();
  reader.Close();
  FileProbe after = ProbeFile(target);
  // The 80 bytes are the header in front of the records. An unfinished file of 100000 bytes with
  // 98000 bytes of records has 98080 covered and 1920 lost. The size is the one from before the
  // repair, so an index written back does not count as lost, and the test keeps the subtraction
  // from wrapping.
  uint64_t covered = 80 + stats.recordBytes;
  uint64_t lost = before.fileSize > covered ? before.fileSize - covered : 0;
  report["recovered"] = {{"video_frames", stats.videoFrames},
                         {"key_frames", stats.keyFrames},
                         {"audio_frames", stats.audioFrames},
                         {"placeholders", stats.placeholders},
                         {"duration_ms", durationMs}};
  report["lost_bytes"] = lost;
  // In a dry run this and the next field describe the private copy, not the input.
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
      std::printf("  written back: index and header%s\n", !before.sidecarExists ? ""
                                                          : after.sidecarExists
                                                              ? "; sidecar kept"
                                                              : "; sidecar deleted");
    } else {
      // Asked only now: an open for writing during the repair would itself
      // have kept the library from writing back.
      std::FILE* writable = std::fopen(target.c_str(), "r+b");
      // The open was only a test of access: "r+b" neither creates nor truncates, so the file keeps
      // its content.
      if (writable != nullptr) std::fclose(writable);
      std::printf(
          "  not written back: %s; the repair lived in memory only and the\n"
          "  file is unchanged\n",
          writable != nullptr ? "another process has the file open for writing"
                              : "the file cannot be written");
    }
  }
  // A dry run does not set this code, whatever became of the copy.
  if (!options.dryRun && !after.finalized) SetExitCode(kExitDamaged);
}

}  // namespace

void AddRepairCommand(CLI::App& app) {
  // Shared with the callback, because parsing fills the fields after this function has returned.
  auto options = std::make_shared<RepairOptions>();
  CLI::App* command = app.add_subcommand(
      "repair",
      "Opens an unfinished container: the library rebuilds its index from the sidecar\n"
      "and the frame records, and writes index and header back when no other process\n"
      "writes the file. Reports what was recovered and whether it was written back.");
  command->add_option("file", options->file, "the container")->required();
  command->add_flag("--dry-run", options->dryRun,
                    "repair a private copy and report; the file is not touched");
  command->add_flag("--json", options->json, "one JSON document");
  command->footer(std::string("Example: jqfile repair --dry-run camera1.mp6\n"
                              "Exit 1: the repair could not be written back.\n") +
                  kExitCodesHelp);
  command->callback([options] { RunRepair(*options); });
}

}  // namespace jqfile
