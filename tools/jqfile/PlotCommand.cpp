// jqfile plot: the picture of a recording as SVG, or an HTML page with the
// picture and the info table.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Output.h"
#include "Progress.h"
#include "Reader.h"
#include "Scan.h"
#include "Timeline.h"
#include "Tool.h"

namespace jqfile {
namespace {

struct PlotOptions {
  std::vector<std::string> files;
  std::string output;
  bool html = false;
  bool overwrite = false;
};

void RunPlot(const PlotOptions& options) {
  CReader reader;
  reader.Open(options.files, EOpenMode::kReadOnly);
  CheckOutputPath(options.output, options.files, options.overwrite);
  RecordingStats stats;
  {
    CProgress progress("plot");
    stats = ScanRecording(reader, &progress);
  }
  std::string svg = TimelineSvg(options.files[0], reader.durationMs(), stats);
  std::string text =
      options.html ? TimelineHtml(options.files[0], svg, InfoJson(reader, options.files, stats))
                   : svg;
  WriteOutputFile(options.output, options.files, options.overwrite, text.data(), text.size());
  unsigned perBar = SecondsPerBar(stats.bytesPerSecond.size());
  std::printf("%s: %zu bars (%u s each), %zu key frames, %zu gap%s\n", options.output.c_str(),
              (stats.bytesPerSecond.size() + perBar - 1) / perBar, perBar, stats.keyTimesMs.size(),
              stats.gaps.size(), stats.gaps.size() == 1 ? "" : "s");
}

}  // namespace

void AddPlotCommand(CLI::App& app) {
  auto options = std::make_shared<PlotOptions>();
  CLI::App* command = app.add_subcommand(
      "plot",
      "Draws the recording: bitrate per second as bars, key frames as ticks, gaps as\n"
      "shaded bands, time in minutes. Plain SVG, or with --html a page with the\n"
      "picture and the info table. FILE... is one recording.");
  command->add_option("files", options->files, "the recording")->required();
  command->add_option("-o,--output", options->output, "the picture (.svg, or .html with --html)")
      ->required();
  command->add_flag("--html", options->html, "an HTML page with the picture and the info table");
  AddOverwriteFlags(command, options->overwrite);
  command->footer(std::string("Example: jqfile plot camera1.mp6 -o timeline.svg\n") +
                  kExitCodesSee);
  command->callback([options] { RunPlot(*options); });
}

}  // namespace jqfile
