// Windows: the repair's claim is an open that denies write access to others,
// which fails while any program holds the file open for writing; nothing is
// left to look for.
#include "platform/File.h"

namespace jq {

bool OtherProcessWrites(const std::string& path) {
  (void)path;
  return false;
}

}  // namespace jq
