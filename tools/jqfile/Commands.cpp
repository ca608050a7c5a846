#include "Commands.h"

#ifdef JQFILE_HAVE_MEDIA
#include "media/MediaCommands.h"
#endif

namespace jqfile {
namespace {
int exitCodeSet = 0;
}  // namespace

void RegisterCommands(CLI::App& app) {
  AddInfoCommand(app);
  AddFramesCommand(app);
  AddVerifyCommand(app);
  AddGapsCommand(app);
  AddRepairCommand(app);
  AddCutCommand(app);
  AddPlotCommand(app);
#ifdef JQFILE_HAVE_MEDIA
  AddExportCommand(app);
  AddImportCommand(app);
  AddThumbsCommand(app);
#endif
  AddDemoCommand(app);
}

void AddOverwriteFlags(CLI::App* command, bool& overwrite) {
  CLI::Option* yes =
      command->add_flag("-y,--overwrite", overwrite, "overwrite an output that exists already");
  command->add_flag("-n,--no-overwrite", "refuse an output that exists already (the default)")
      ->excludes(yes);
}

void SetExitCode(int code) {
  if (code > exitCodeSet) exitCodeSet = code;
}

int ExitCodeSet() { return exitCodeSet; }

}  // namespace jqfile
