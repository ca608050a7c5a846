#include "Commands.h"

namespace jqfile {

void AddGapsCommand(CLI::App& app) { (void)app; }

}  // namespace jqfile
