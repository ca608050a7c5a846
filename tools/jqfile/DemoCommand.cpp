// jqfile demo: the main job on a fresh machine, with nothing at hand: records
// a synthetic camera, kills a recording process halfway, repairs what it
// left, plays the files in the reader's three ways and draws a timeline.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "FileProbe.h"
#include "Inputs.h"
#include "Reader.h"
#include "Recorder.h"
#include "Scan.h"
#include "TempDir.h"
#include "Timeline.h"
#include "Tool.h"
#include "ToolPlatform.h"

namespace fs = std::filesystem;

namespace jqfile {
namespace {

// A non-empty childOutput turns the run into the recording child, and folder is then ignored.
struct DemoOptions {
  std::string folder;
  std::string childOutput;  // the hidden recording child's file
};

// Returns a reference to one string for the whole program: SetDemoArgv0 assigns through it,
// RecordAndKill starts the child with it, and the closing hints print it. It is "jqfile" until
// set.
std::string& Argv0() {
  static std::string argv0 = "jqfile";
  return argv0;
}

void Step(int number, const std::string& title) {
  std::cout << "\n" << number << ". " << title << "\n";
}

// The result of PlayThreeWays for one file, kept so that RunDemo can print its summary after all
// files have been played.
struct Played {
  std::string name;
  RecordingStats stats;
  uint32_t durationMs = 0;
  bool agree = false;  // key-frame and backward reading agree with forward reading
};

// Plays a file through the reader: all records forward, key frames only, and
// backward from a second after a seek. Prints what each way delivered.
Played PlayThreeWays(const std::string& path) {
  Played played;
  played.name = fs::path(path).filename().string();
  CReader reader;
  reader.Open({path}, EOpenMode::kReadOnly);
  // The forward scan comes first because its key-frame times are the yardstick for the other two
  // ways of reading.
  played.stats = ScanRecording(reader, nullptr);
  played.durationMs = reader.durationMs();
  const RecordingStats& stats = played.stats;
  std::printf(
      "   %s, %.2f s: forward %llu video frames (%llu key), %llu audio, %llu placeholders\n",
      played.name.c_str(), reader.durationMs() / 1000.0,
      static_cast<unsigned long long>(stats.videoFrames),
      static_cast<unsigned long long>(stats.keyFrames),
      static_cast<unsigned long long>(stats.audioFrames),
      static_cast<unsigned long long>(stats.placeholders));
  reader.Rewind();
  reader.SetKeyFramesOnly(true);
  Frame frame;
  std::vector<uint32_t> keys;
  // The bound lets through one time more than expected and then stops: with 12 key frames at most
  // 13 are collected. A reader that delivers too many thus fails the comparison below instead of
  // looping on.
  while (reader.Next(frame) == 0 && keys.size() <= stats.keyTimesMs.size()) {
    keys.push_back(frame.timeMs);
  }
  std::string keyText;
  for (size_t i = 0; i < keys.size() && i < 6; ++i) keyText += " " + std::to_string(keys[i]);
  // The %*s pads with as many blanks as the file name is long, which lines this text up under the
  // forward line.
  std::printf("   %*s  key frames only: %zu, at%s%s ms\n", static_cast<int>(played.name.size()), "",
              keys.size(), keyText.c_str(), keys.size() > 6 ? " ..." : "");
  // Whole seconds, rounded down: a recording of 11 s is entered at second 5.
  uint32_t seekTo = reader.seconds() / 2;
  reader.SetKeyFramesOnly(false);
  // Key-frames-only is off here, yet the comparison below expects backward reading to deliver key
  // frames alone.
  reader.SetForward(false);
  reader.SeekToSecond(seekTo);
  std::vector<uint32_t> back;
  while (reader.Next(frame) == 0 && back.size() <= stats.keyTimesMs.size()) {
    back.push_back(frame.timeMs);
  }
  std::string backText;
  for (size_t i = 0; i < back.size() && i < 6; ++i) backText += " " + std::to_string(back[i]);
  std::printf("   %*s  backward after a seek to %u s: %zu, at%s%s ms\n",
              static_cast<int>(played.name.size()), "", seekTo, back.size(), backText.c_str(),
              back.size() > 6 ? " ..." : "");
  std::vector<uint32_t> expectedBack;
  for (auto it = stats.keyTimesMs.rbegin(); it != stats.keyTimesMs.rend(); ++it) {
    // The key frame at the seek second itself counts: with one each second and a seek to 5, the
    // list runs 5000, 4000, down to the first. The ull suffix does the multiplication in 64 bits,
    // so a large second cannot wrap.
    if (*it <= seekTo * 1000ull) expectedBack.push_back(*it);
  }
  // Vector equality checks the times, their order and their number together.
  played.agree = keys == stats.keyTimesMs && back == expectedBack;
  return played;
}

// Starts "jqfile demo --record-child FILE" and kills it once the sidecar
// holds `entries` index entries. Returns the child's exit status text.
std::string RecordAndKill(const std::string& path, uint64_t entries) {
  long child = StartSelf(Argv0().c_str(), {"demo", "--record-child", path});
  if (child < 0) throw CToolError(kExitOutput, "cannot start a recording process");
  std::string sidecar = SidecarPath(path);
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool reached = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    uint64_t size = fs::file_size(sidecar, error);
    // An entry takes 8 bytes, so 400 entries need 3200. While the sidecar does not exist yet,
    // file_size sets the error and the loop simply polls again.
    if (!error && size / 8 >= entries) {
      reached = true;
      break;
    }
    // Gives up at once when the child is gone, rather than waiting out the deadline for a file
    // that will not grow.
    if (ChildEnded(child)) {
      throw CToolError(kExitOutput, "the recording process ended before it could be killed");
    }
    SleepMicros(2 * 1000);
  }
  // Killed before the timeout is reported, so that a child that got nowhere is not left running
  // either.
  std::string how = KillChild(child);
  if (!reached) throw CToolError(kExitOutput, "the recording process wrote nothing in 30 s");
  return how;
}

// Runs inside the process that RecordAndKill starts, and is normally ended from outside before
// RecordCamera returns. It names no second file and collects no events.
void RunRecordChild(const std::string& path) {
  CameraPlan plan;
  plan.frames = 3000;  // two minutes, paced so that the parent catches it halfway
  plan.pauseMicros = 2000;
  RecordCamera(plan, path, "", nullptr);
}

void RunDemo(const DemoOptions& options) {
  // Tested before anything else: the child must not make a folder, remove files or print the
  // demo's text.
  if (!options.childOutput.empty()) {
    RunRecordChild(options.childOutput);
    return;
  }
  std::string folder = options.folder.empty() ? MakeTempDir("jqfile-demo") : options.folder;
  std::error_code error;
  fs::create_directories(folder, error);
  // This test decides, not the error code above, so a folder that exists already is accepted.
  if (!fs::is_directory(folder)) throw CToolError(kExitOutput, folder + ": cannot make the folder");
  std::string camera1 = (fs::path(folder) / "camera1.mp6").string();
  std::string camera2 = (fs::path(folder) / "camera2.mp6").string();
  std::string crashed = (fs::path(folder) / "crashed.mp6").string();
  std::string plot = (fs::path(folder) / "camera1-timeline.svg").string();
  // Clears what an earlier run left in the same folder. An old sidecar matters most: it could
  // satisfy the entry count in RecordAndKill before the new child has written anything. Other
  // files in the folder stay.
  for (const std::string& old : {camera1, camera2, crashed, SidecarPath(crashed), plot}) {
    fs::remove(old, error);
  }
  std::cout << "jqfile demo: a synthetic camera recorded, crashed, repaired and played back\n"
            << "files in " << folder << "\n";

  Step(1,
       "Record 20 s of a camera (25 frames/s, a key frame every second, audio with every\n"
       "   frame, 1 s lost at 6 s), changing files at a key frame at 12 s");
  CameraPlan plan;
  plan.frames = 500;
  // At 25 frames/s, 150 frames in is 6 s, the 25 lost frames are 1 s, and the change at 300 falls
  // at 12 s. gapStart is a frame number and so counts from firstFrameNo; changeAt is given without
  // that base.
  plan.gapStart = plan.firstFrameNo + 150;
  plan.gapFrames = 25;
  plan.changeAt = 300;
  std::vector<WriteEvent> events;
  bool recorded = RecordCamera(plan, camera1, camera2, &events);
  // Printed before the result is checked, since the error message below points to these lines.
  for (const WriteEvent& event : events) {
    const char* what = event.status == JQ_FILE_OPENED   ? "opened"
                       : event.status == JQ_FILE_CLOSED ? "closed"
                                                        : "FAILED";
    std::printf("   writer: %s %s (%u bytes)\n", fs::path(event.name).filename().string().c_str(),
                what, event.bytesWritten);
  }
  if (!recorded) throw CToolError(kExitOutput, "the writer failed; see the lines above");

  Step(2,
       "Kill a recording process halfway (SIGKILL): its file has no index yet, only the\n"
       "   sidecar index file it writes every 20 frames");
  std::string crashNote;
  // Where child processes are not supported, the kill, the repair and the playing of crashed.mp6
  // are all left out, and crashNote stays empty.
  const bool crashes = ChildProcessesSupported();
  if (!crashes) {
    std::cout << "   skipped on Windows\n";
  } else {
    std::string how = RecordAndKill(crashed, 400);
    // Must be probed before the repair below, which changes what is on disk.
    FileProbe before = ProbeFile(crashed);
    std::printf(
        "   recording process %s; crashed.mp6: %llu bytes, finalized: %s,\n"
        "   sidecar index: %llu entries\n",
        how.c_str(), static_cast<unsigned long long>(before.fileSize),
        before.finalized ? "yes" : "no", static_cast<unsigned long long>(before.sidecarEntries));

    Step(3, "Repair it: opening it rebuilds the index, which is written back");
    {
      // The block ends this reader's life before step 4 opens the same file again.
      CReader reader;
      reader.Open({crashed}, EOpenMode::kRepair);
      RecordingStats stats = ScanRecording(reader, nullptr);
      FileProbe after = ProbeFile(crashed);
      std::printf(
          "   recovered %llu video frames (%llu key), %.2f s; finalized now: %s, "
          "sidecar %s\n",
          static_cast<unsigned long long>(stats.videoFrames),
          static_cast<unsigned long long>(stats.keyFrames), reader.durationMs() / 1000.0,
          after.finalized ? "yes" : "no", after.sidecarExists ? "kept" : "deleted");
      char note[160];
      // snprintf cuts the text at 159 characters and still terminates it.
      std::snprintf(note, sizeof note,
                    "crashed.mp6: %.2f s recovered from the killed recording, %s",
                    reader.durationMs() / 1000.0,
                    after.finalized ? "repaired on disk" : "repaired in memory only");
      crashNote = note;
    }
  }

  Step(4, "Play the files: forward, key frames only, and backward after a seek");
  std::vector<Played> played;
  played.push_back(PlayThreeWays(camera1));
  played.push_back(PlayThreeWays(camera2));
  if (crashes) played.push_back(PlayThreeWays(crashed));

  Step(5, "Draw camera1's timeline");
  {
    CReader reader;
    reader.Open({camera1}, EOpenMode::kReadOnly);
    // The scan has to come before the drawing, which takes its results.
    RecordingStats stats = ScanRecording(reader, nullptr);
    WriteTimelineSvg(plot, reader, stats);
    std::printf("   %s: %zu one-second bars, %zu key-frame ticks, %zu shaded gap%s\n",
                fs::path(plot).filename().string().c_str(), stats.bytesPerSecond.size(),
                stats.keyTimesMs.size(), stats.gaps.size(), stats.gaps.size() == 1 ? "" : "s");
  }

  std::cout << "\nSummary\n";
  bool allAgree = true;
  for (const Played& file : played) {
    std::string gaps = "no gap";
    if (!file.stats.gaps.empty()) {
      // Only the first gap is described; the number in front covers them all.
      const Gap& gap = file.stats.gaps.front();
      gaps = std::to_string(file.stats.gaps.size()) + " gap: " + std::to_string(gap.frames) +
             " frames missing at " + FormatClock(gap.startMs / 1000.0);
    }
    std::printf("  %-12s %6.2f s, %llu video frames (%llu key), %llu audio, %s\n",
                file.name.c_str(), file.durationMs / 1000.0,
                static_cast<unsigned long long>(file.stats.videoFrames),
                static_cast<unsigned long long>(file.stats.keyFrames),
                static_cast<unsigned long long>(file.stats.audioFrames), gaps.c_str());
    // One file that disagrees keeps this false, whatever the files after it give.
    allAgree = allAgree && file.agree;
  }
  std::cout << "  camera2.mp6 took over from camera1.mp6 at a key frame; the recorder's lost\n"
               "  second shows as placeholders in camera1.mp6.\n";
  if (!crashNote.empty()) std::cout << "  " << crashNote << "\n";
  std::cout << "  reading:     forward, key-frame and backward reading "
            << (allAgree ? "agree on every file" : "DISAGREE (see above)") << "\n";
  std::cout << "  timeline:    " << plot << " (open it in a browser)\n"
            << "  next:        " << Argv0() << " info " << camera1 << "\n"
            << "               " << Argv0() << " gaps " << camera1 << "\n"
            << "               " << Argv0() << " verify -r " << folder << "\n";
  // Set rather than thrown, so the demo still prints its whole summary.
  if (!allAgree) SetExitCode(kExitDamaged);
}

}  // namespace

void AddDemoCommand(CLI::App& app) {
  // Parsing happens after this function has returned. The callback's copy of the pointer keeps the
  // options alive until then, and the option bindings refer into the same object.
  auto options = std::make_shared<DemoOptions>();
  CLI::App* command = app.add_subcommand(
      "demo",
      "Records a synthetic camera into DIR (default: a new temporary folder), kills a\n"
      "recording process halfway, repairs the file it left, plays the files forward,\n"
      "by key frames and backward, and draws a timeline.");
  command->add_option("dir", options->folder, "folder for the files");
  command->add_option("--record-child", options->childOutput)->group("");  // hidden
  command->footer(std::string("Example: jqfile demo /tmp/demo\n") + kExitCodesSee);
  command->callback([options] { RunDemo(*options); });
}

// Has to be called before the command runs, or the child is started under the default name.
void SetDemoArgv0(const char* argv0) { Argv0() = argv0; }

}  // namespace jqfile
