// jqfile serve: the recordings of a folder in a web browser.
#ifndef JQFILE_SERVE_SERVECOMMAND_H_
#define JQFILE_SERVE_SERVECOMMAND_H_

#include <CLI/CLI.hpp>

namespace jqfile {

void AddServeCommand(CLI::App& app);

}  // namespace jqfile

#endif  // JQFILE_SERVE_SERVECOMMAND_H_
