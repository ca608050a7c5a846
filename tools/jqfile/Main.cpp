// jqfile: looks at, checks, repairs, cuts and draws recording files through
// the library's C interface, like any other host.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "Commands.h"
#include "Manifest.h"
#include "Output.h"
#include "Tool.h"

#ifndef JQFILE_VERSION
#define JQFILE_VERSION "0"
#endif

int main(int argc, char** argv) {
  CLI::App app{
      "jqfile: the recording files of the video recorder family (containers \".mp6\"\n"
      "and stream files): info, frames, verify, gaps, repair, cut, plot, export, import,\n"
      "thumbs (export, import and thumbs when built with FFmpeg) and demo.",
      "jqfile"};
  app.set_version_flag("--version", std::string("jqfile ") + JQFILE_VERSION);
  app.require_subcommand(1);
  app.footer(std::string("Example: jqfile info camera1.mp6\n") + jqfile::kExitCodesHelp);
  jqfile::RegisterCommands(app);
  jqfile::SetDemoArgv0(argv[0]);
  jqfile::SetCommandLine(argc, argv);
  jqfile::InstallInterruptHandler();
  if (!jqfile::NoteSubcommand(app, argc, argv)) return jqfile::kExitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string help = jqfile::CommandName().empty()
                           ? "jqfile --help"
                           : "jqfile " + jqfile::CommandName() + " --help";
    jqfile::PrintError(std::string(e.what()) + " (" + help + " lists the options)");
    return jqfile::kExitUsage;
  } catch (const jqfile::CToolError& e) {
    jqfile::PrintError(e.what());
    return e.exitCode();
  } catch (const std::exception& e) {
    jqfile::PrintError(e.what());
    return jqfile::kExitUnreadable;
  }
  return jqfile::ExitCodeSet();
}
