#include "Commands.h"

namespace jqfile {

void AddPlotCommand(CLI::App& app) { (void)app; }

}  // namespace jqfile
