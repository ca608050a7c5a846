// The sidecar index file of a container data file: the data file's path with
// every "mp6" replaced, case-sensitively, by "idx0".
#ifndef JQ_FORMAT_SIDECARNAME_H_
#define JQ_FORMAT_SIDECARNAME_H_

#include <string>

namespace jq {

// Equal to `dataPath` when it holds no "mp6": callers must then not use it as
// a sidecar (it is the data file itself).
std::string SidecarNameFor(const std::string& dataPath);

// True when `dataPath` has a sidecar name of its own.
bool HasSidecarName(const std::string& dataPath);

}  // namespace jq

#endif  // JQ_FORMAT_SIDECARNAME_H_
