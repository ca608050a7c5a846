#include "Commands.h"

#ifdef JQFILE_HAVE_MEDIA
#include "media/MediaCommands.h"
#endif
#ifdef JQFILE_HAVE_SERVE
#include "serve/ServeCommand.h"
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
  AddHashCommand(app);
#ifdef JQFILE_HAVE_MEDIA
  AddExportCommand(app);
  AddImportCommand(app);
  AddThumbsCommand(app);
#endif
#ifdef JQFILE_HAVE_SERVE
  AddServeCommand(app);
#endif
  AddDemoCommand(app);
}

void SetExitCode(int code) {
  if (code > exitCodeSet) exitCodeSet = code;
}

int ExitCodeSet() { return exitCodeSet; }

}  // namespace jqfile
