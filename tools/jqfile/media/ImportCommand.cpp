// jqfile import: the command line of recording a video file into a container.
#include <cstdio>
#include <iostream>
#include <memory>

#include "Commands.h"
#include "Inputs.h"
#include "Output.h"
#include "Tool.h"
#include "media/Ffmpeg.h"
#include "media/Import.h"
#include "media/MediaCommands.h"

namespace jqfile {
namespace {

// The source's length in seconds as FFmpeg finds it; negative when it does
// not say.
double SourceSeconds(const std::string &path) {
  // Opens the source apart from the import, just to learn its length. A failure gives -1, which
  // makes the caller skip its check and leaves it to the import to report the error.
  media::QuietFfmpegLog();
  AVFormatContext *raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return -1;
  // Owns the context from here on, so both returns below close it.
  media::InputContext input(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0 || raw->duration <= 0) return -1;
  // FFmpeg gives the duration in units of AV_TIME_BASE, a millionth of a second: 12500000 becomes
  // 12.5.
  return static_cast<double>(raw->duration) / AV_TIME_BASE;
}

}  // namespace

void AddImportCommand(CLI::App &app) {
  // The parser writes into these fields after this function has returned, so the options live on
  // the heap, and the callback's copy of the pointer keeps them alive.
  auto options = std::make_shared<media::ImportOptions>();
  CLI::App *command = app.add_subcommand(
      "import",
      "Records the H.264 or H.265 video of any file FFmpeg can demux (MP4, MKV, TS,\n"
      ".h264) into a container file through the writer, as a recorder would.");
  command->add_option("input", options->input, "the video file")->required();
  command->add_option("-o,--output", options->output, "the container file to write (.mp6)")
      ->required();
  // Without this option the value stays empty, which tells the import to choose the type code from
  // the source's rate.
  command
      ->add_option("--type-code", options->typeCode,
                   "the recorder's type code written with every frame; 7, 8, 9, 10, 14, 23-26 "
                   "and 30 mean 29.97 frames per second, the others 25")
      ->check(CLI::Range(0, 255));
  command
      ->add_option("--from", options->fromSeconds,
                   "clip start in seconds: the clip starts at the key frame at or before it")
      ->check(CLI::NonNegativeNumber);
  command->add_option("--to", options->toSeconds, "clip end in seconds (the frames before it)")
      ->check(CLI::PositiveNumber);
  command
      ->add_option("--speed", options->speed,
                   "feed the frames at this multiple of the source's own rate, as a live "
                   "recorder would (1: real time; default: as fast as the disk takes them)")
      ->check(CLI::PositiveNumber);
  command->add_flag("--json", options->json,
                    "the summary (every file written) as one JSON document");
  command
      ->add_option("--segment-time", options->segmentSeconds,
                   "a new file at the first key frame once a file holds this many seconds")
      ->check(CLI::PositiveNumber);
  // The false makes K mean 1024 as well, so 64K is 65536, the smallest size the import accepts. 4G
  // is one byte more than kLargestSegment, and the import lowers it to that.
  command
      ->add_option("--segment-size", options->segmentBytes,
                   "a new file at a key frame before a file would grow past SIZE bytes (K, M, G: "
                   "1024-based; default and largest 4G, less than a container file can hold)")
      ->transform(CLI::AsSizeValue(false));
  AddOverwriteFlags(command, options->overwrite);
  // The first part is wrapped in std::string because two literals cannot be joined with +.
  command->footer(
      std::string(
          "Each access unit becomes one record in Annex-B form with the parameter sets in\n"
          "front of every key frame; key frames at IDR/IRAP pictures; frame numbers from the\n"
          "source's timestamps, so dropped frames become gaps. A source at 25 frames per\n"
          "second gets type code 2, one at 29.97 or 30 type code 7; any other rate is refused\n"
          "unless --type-code is given. Audio is not imported. A long source is split as a\n"
          "recorder splits it: a file change at a key frame, each file finalized; OUT with a\n"
          "%d conversion names every file, another OUT the first (then OUT_001, OUT_002 ...).\n") +
      "Example: jqfile import clip.mp4 -o camera1.mp6\n"
      "         jqfile import day.mp4 --segment-time 600 -o cam_%03d.mp6\n" +
      kExitCodesSee);
  // Runs once the command line has been parsed, with the checks on the source ahead of anything
  // that concerns the output.
  command->callback([options] {
    // A FIFO or a device would keep FFmpeg waiting: only regular files.
    CheckInputFile(options->input);
    if (options->fromSeconds) {
      // A start equal to the length is refused too, as no frame lies there. When the length is
      // unknown the check is skipped, and a clip without frames is reported by the import itself.
      double seconds = SourceSeconds(options->input);
      if (seconds >= 0 && *options->fromSeconds >= seconds) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", *options->fromSeconds);
        throw CToolError(kExitUsage, options->input + ": --from " + text +
                                         " s lies past the end of the source (" +
                                         FormatSeconds(seconds) + " long)");
      }
    }
    // The first file's name; a later file of a segmented import is checked
    // when the import changes to it.
    std::string first = media::SegmentName(options->output, 0);
    // An invalid % pattern gives an empty name. The raw name then takes its place here, so that
    // RunImport gets to report the pattern as a usage error.
    COutputFile output(first.empty() ? options->output : first, {options->input},
                       options->overwrite, EOutputWrite::kInPlace);
    int code = media::RunImport(*options, std::cout, std::cerr);
    // Committed only after a successful import; every other exit code leaves the output
    // uncommitted and is passed on as the tool's own.
    if (code == kExitOk) output.Commit();
    SetExitCode(code);
  });
}

}  // namespace jqfile
