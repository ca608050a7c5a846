// jqfile thumbs: the command line of the key-frame thumbnails.
#include <iostream>
#include <memory>

#include "Commands.h"
#include "Tool.h"
#include "media/MediaCommands.h"
#include "media/Thumbs.h"

namespace jqfile {

void AddThumbsCommand(CLI::App &app) {
  // The parser keeps references to these fields and fills them after this function has returned.
  // The callback's copy of the shared pointer keeps them alive until then.
  auto options = std::make_shared<media::ThumbsOptions>();
  CLI::App *command = app.add_subcommand(
      "thumbs",
      "PNG thumbnails of the key frames, named by their time (thumb-HHMMSS.mmm.png),\n"
      "or one contact sheet (sheet.png) with each picture's time under it.");
  command->add_option("files", options->inputs, "a container file, or the files of a stream list")
      ->required();
  command->add_option("-o,--output", options->outputDir, "the folder (created when missing)")
      ->required();
  // Without --every the optional stays empty, and Run takes each key frame that decodes.
  command
      ->add_option("--every", options->everySeconds,
                   "at most one key frame per this many seconds (default: every key frame)")
      ->check(CLI::PositiveNumber);
  command->add_flag("--sheet", options->sheet, "one contact sheet instead of single files");
  // The help text takes its default from the field's current value, so changing ThumbsOptions
  // changes both.
  command->add_option("--width", options->width, "thumbnail width in pixels")
      ->capture_default_str()
      ->check(CLI::Range(16, 4096));
  // Run hands this number to the contact sheet without a range check of its own, unlike the width.
  command->add_option("--columns", options->columns, "pictures in a row of the contact sheet")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  command->add_flag("--json", options->json,
                    "the files written, with their times, as one JSON document");
  // Four spellings are let through here. ParseCodecName has to know each of them, since Run
  // rejects a name it maps to Unknown as a usage error.
  command
      ->add_option("--codec", options->codec,
                   "h264 or h265 (default: found from the first key frame's NAL units)")
      ->check(CLI::IsMember({"h264", "h265", "hevc", "avc"}));
  AddOverwriteFlags(command, options->overwrite);
  command->footer(
      std::string("Example: jqfile thumbs camera1.mp6 --every 60 --sheet -o camera1-thumbs\n") +
      kExitCodesSee);
  command->callback([options] { SetExitCode(media::RunThumbs(*options, std::cout, std::cerr)); });
}

}  // namespace jqfile
