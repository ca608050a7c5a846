#include "Commands.h"

namespace jqfile {

void AddCutCommand(CLI::App& app) { (void)app; }

}  // namespace jqfile
