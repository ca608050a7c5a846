/*
 * Wires the subcommands into the application and holds the exit code they leave behind.
 * RegisterCommands has to run before NoteSubcommand, which looks the first word up among the
 * commands registered by then.
 */
#include "Commands.h"

#include <string>

#include "Tool.h"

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

bool NoteSubcommand(CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    bool known = false;
    std::string names;
    // The empty filter lists all the registered subcommands, not just the parsed ones.
    for (const CLI::App* command : app.get_subcommands({})) {
      known = known || command->get_name() == word;
      names += (names.empty() ? "" : ", ") + command->get_name();
    }
    if (!known) {
      PrintError("unknown subcommand " + word + " (one of: " + names + ")");
      return false;
    }
    SetCommandName(word);
    return true;
  }
  // No word at all, only options or nothing, is not an error here.
  return true;
}

void AddOverwriteFlags(CLI::App* command, bool& overwrite) {
  CLI::Option* yes =
      command->add_flag("-y,--overwrite", overwrite, "overwrite an output that exists already");
  // Bound to no variable: it only conflicts with -y, and overwrite keeps its value.
  command->add_flag("-n,--no-overwrite", "refuse an output that exists already (the default)")
      ->excludes(yes);
}

void SetExitCode(int code) {
  // The highest code wins: after 3, a later 1 changes nothing.
  if (code > exitCodeSet) exitCodeSet = code;
}

int ExitCodeSet() { return exitCodeSet; }

}  // namespace jqfile
