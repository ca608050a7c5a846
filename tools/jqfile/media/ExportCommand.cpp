// jqfile export: the command line of the remux to MP4, Matroska, MPEG-TS or
// an elementary stream.
#include <iostream>
#include <memory>

#include "Commands.h"
#include "Tool.h"
#include "media/Export.h"
#include "media/MediaCommands.h"

namespace jqfile {

// Only declares the options; the export itself runs in the callback, once the parser has filled
// them in.
void AddExportCommand(CLI::App &app) {
  // Shared ownership, because the parser writes into these fields and the callback reads them
  // after this function has returned.
  auto options = std::make_shared<media::ExportOptions>();
  CLI::App *command = app.add_subcommand(
      "export",
      "The video of a recording remuxed without re-encoding into MP4/MOV, Matroska,\n"
      "MPEG-TS or an elementary stream (.h264/.h265), gaps kept in its timeline.");
  command->add_option("files", options->inputs, "a container file, or the files of a stream list")
      ->required();
  command->add_option("-o,--output", options->output, "the output file")->required();
  // 0 is accepted and differs from leaving the option out: it still runs the search for a key
  // frame at or before the start. The field stays empty when the option is absent.
  command
      ->add_option("--from", options->fromSeconds,
                   "clip start in seconds: the clip starts at the key frame at or before it")
      ->check(CLI::NonNegativeNumber);
  // A check sees one option alone, so the rule that --to lies after --from is enforced in the
  // export's Run.
  command->add_option("--to", options->toSeconds, "clip end in seconds (the frames before it)")
      ->check(CLI::PositiveNumber);
  command->add_flag("--keyframes", options->keyFramesOnly, "key frames only");
  command->add_flag("--fill-gaps", options->fillGaps,
                    "close the gaps: the frames follow one another at the frame rate and the "
                    "output is shorter than the recording by the missing time (default: every "
                    "frame keeps its time, a gap stays a gap)");
  command->add_flag(
      "--faststart", options->fastStart,
      "MP4/MOV: the index (moov) in front of the media data, for playing while it loads");
  command->add_flag(
      "--manifest", options->manifest,
      "also write OUT.manifest.json: versions, command line, every input and the output "
      "with size and SHA-256, the clip's range, frame counts and gaps (jqfile hash checks it)");
  command->add_flag("--json", options->json,
                    "the clip's facts (with --manifest, the manifest) as JSON on stdout");
  // Other names are refused while the command line is parsed. StartOutput checks the name again,
  // which also covers callers that fill in ExportOptions themselves.
  command
      ->add_option("--codec", options->codec,
                   "h264 or h265 (default: found from the first key frame's NAL units)")
      ->check(CLI::IsMember({"h264", "h265", "hevc", "avc"}));
  // Left out, the path stays empty and no audio file is created.
  command->add_option(
      "--audio", options->audioOutput,
      "also write the audio payloads as one raw file, and their stream values "
      "in AUDIO.txt (the recording does not describe the audio coding): any payload, "
      "as the records hold it; the records' audio codes are counted in AUDIO.txt");
  AddOverwriteFlags(command, options->overwrite);
  command->footer(
      std::string(
          "OUT's extension picks the form. The codec is found from the first key frame's NAL\n"
          "units (Annex-B H.264 or H.265). Frame times come from the recording: a gap stays a\n"
          "gap in the output's timeline; 25 or 30000/1001 frames per second from the video\n"
          "standard. A clip starts at the key frame at or before --from and ends before --to.\n") +
      "Example: jqfile export camera1.mp6 --from 842 --to 1142 -o incident.mp4\n" + kExitCodesSee);
  // The lambda copies the shared pointer, which keeps the options alive as long as the command.
  // RunExport reports its errors through its return value, which becomes the exit code.
  command->callback([options] { SetExitCode(media::RunExport(*options, std::cout, std::cerr)); });
}

}  // namespace jqfile
