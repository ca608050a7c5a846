#include "Commands.h"

namespace jqfile {

void AddVerifyCommand(CLI::App& app) { (void)app; }

}  // namespace jqfile
