// The subcommands built on FFmpeg's libraries: export, import and thumbs.
// They exist only when the tool is built with those libraries.
#ifndef JQFILE_MEDIA_MEDIACOMMANDS_H_
#define JQFILE_MEDIA_MEDIACOMMANDS_H_

#include <CLI/CLI.hpp>

namespace jqfile {

void AddExportCommand(CLI::App &app);
void AddImportCommand(CLI::App &app);
void AddThumbsCommand(CLI::App &app);

}  // namespace jqfile

#endif  // JQFILE_MEDIA_MEDIACOMMANDS_H_
