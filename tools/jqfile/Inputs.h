// Input paths: every path is checked before the library sees it, so that a
// directory, a FIFO or a missing file gives a message instead of a hang.
#ifndef JQFILE_INPUTS_H_
#define JQFILE_INPUTS_H_

#include <string>
#include <vector>

namespace jqfile {

// Throws CToolError(kExitUnreadable) naming the path when it is not an
// existing, non-empty regular file ("x: is a FIFO, not a recording file").
void CheckInputFile(const std::string& path);

// The message CheckInputFile would throw, or "" when the path is fine.
std::string InputProblem(const std::string& path);

// The paths as given; with `recursive`, a directory stands for every regular
// file below it that ends in ".mp6" or begins like a recording (sorted,
// sidecar index files ".idx0" left out). Paths are not
// checked here; a directory without `recursive` stays and fails its check.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& args, bool recursive);

// The sidecar index file of a data file: every "mp6" replaced by "idx0";
// "" for a name without "mp6".
std::string SidecarPath(const std::string& dataPath);

}  // namespace jqfile

#endif  // JQFILE_INPUTS_H_
