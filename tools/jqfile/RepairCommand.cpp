#include "Commands.h"

namespace jqfile {

void AddRepairCommand(CLI::App& app) { (void)app; }

}  // namespace jqfile
