// The subcommands of jqfile. Each lives in its own file (XxxCommand.cpp) and
// adds itself to the application with one function, AddXxxCommand, which
// declares its options and sets its callback; RegisterCommands, in
// Commands.cpp, calls them all. A callback reports failure by throwing
// CToolError (Tool.h) or by SetExitCode; it reads files through CReader
// (Reader.h) and writes them through CRecorder (Recorder.h).
#ifndef JQFILE_COMMANDS_H_
#define JQFILE_COMMANDS_H_

#include <CLI/CLI.hpp>

namespace jqfile {

void AddInfoCommand(CLI::App& app);
void AddFramesCommand(CLI::App& app);
void AddVerifyCommand(CLI::App& app);
void AddGapsCommand(CLI::App& app);
void AddRepairCommand(CLI::App& app);
void AddCutCommand(CLI::App& app);
void AddPlotCommand(CLI::App& app);
void AddHashCommand(CLI::App& app);
void AddDemoCommand(CLI::App& app);

// -y (overwrite an existing output) and -n (refuse it: the default) for a
// subcommand that writes.
void AddOverwriteFlags(CLI::App* command, bool& overwrite);

// Notes the subcommand named first on the command line, for the error lines
// ("jqfile cut: ..."); false (with the message printed) when the first word
// names none.
bool NoteSubcommand(CLI::App& app, int argc, char** argv);

// Adds every subcommand, in the order --help lists them.
void RegisterCommands(CLI::App& app);

// The program's argv[0], for the demo's recording child where the running
// executable's path cannot be asked for.
void SetDemoArgv0(const char* argv0);

// The exit code a subcommand's callback leaves for main (0 unless set).
void SetExitCode(int code);
int ExitCodeSet();

}  // namespace jqfile

#endif  // JQFILE_COMMANDS_H_
