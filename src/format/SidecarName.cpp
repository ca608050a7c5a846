/*
 * Builds the index file's path by replacing text anywhere in the data path, directory names
 * included.
 */
#include "format/SidecarName.h"

namespace jq {

std::string SidecarNameFor(const std::string& dataPath) {
  static const std::string kFrom = "mp6";
  static const std::string kTo = "idx0";
  std::string name;
  name.reserve(dataPath.size() + 8);
  size_t at = 0;
  for (;;) {
    size_t hit = dataPath.find(kFrom, at);
    if (hit == std::string::npos) break;
    name.append(dataPath, at, hit - at);
    name += kTo;
    at = hit + kFrom.size();
  }
  // Adds what follows the last hit, or the whole path without one: "mp6/a.mp6" becomes
  // "idx0/a.idx0".
  name.append(dataPath, at, std::string::npos);
  return name;
}

bool HasSidecarName(const std::string& dataPath) {
  return dataPath.find("mp6") != std::string::npos;
}

}  // namespace jq
