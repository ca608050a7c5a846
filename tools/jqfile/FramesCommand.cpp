#include "Commands.h"

namespace jqfile {

void AddFramesCommand(CLI::App& app) { (void)app; }

}  // namespace jqfile
