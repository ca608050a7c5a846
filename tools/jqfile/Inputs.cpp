/*
 * Turns command-line arguments into a list of file paths and says what is wrong with a path that
 * cannot be a recording. Expansion and checking are separate steps: expansion passes a plain
 * argument through untouched, so a bad one fails only when it is checked. Folder walks use the
 * file probe to pick out recordings without the usual extension.
 */
#include "Inputs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "FileProbe.h"
#include "Tool.h"

namespace fs = std::filesystem;

namespace jqfile {

std::string InputProblem(const std::string& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  // A missing path may come with or without an error code; both end as "no such file", and other
  // errors keep the system's text.
  if (error || !fs::exists(status)) {
    if (error && error != std::errc::no_such_file_or_directory) {
      return path + ": cannot be examined (" + error.message() + ")";
    }
    return path + ": no such file";
  }
  switch (status.type()) {
    case fs::file_type::regular:
      break;
    case fs::file_type::directory:
      return path + ": is a directory (give -r to walk it)";
    case fs::file_type::fifo:
      return path + ": is a FIFO, not a recording file";
    case fs::file_type::socket:
      return path + ": is a socket, not a recording file";
    case fs::file_type::block:
    case fs::file_type::character:
      return path + ": is a device, not a recording file";
    default:
      return path + ": is not a regular file";
  }
  // Asked only once the type is known to be regular, as a size has no dependable meaning for other
  // types.
  uintmax_t size = fs::file_size(path, error);
  if (error) return path + ": cannot be examined (" + error.message() + ")";
  if (size == 0) return path + ": empty file, not a recording";
  return "";
}

void CheckInputFile(const std::string& path) {
  std::string problem = InputProblem(path);
  if (!problem.empty()) throw CToolError(kExitUnreadable, problem);
}

std::vector<std::string> ExpandInputs(const std::vector<std::string>& args, bool recursive) {
  std::vector<std::string> paths;
  for (const std::string& arg : args) {
    std::error_code error;
    // An argument that cannot be examined counts as no directory and is passed on, so its check
    // reports it.
    if (!recursive || !fs::is_directory(arg, error)) {
      paths.push_back(arg);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator walk(arg, fs::directory_options::skip_permission_denied,
                                          error);
    // An error from opening the folder or from a step ends the loop and is turned into an
    // exception below, so a partial list is never returned.
    for (fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
      // Has its own error code, so an entry whose type cannot be read is skipped without ending
      // the walk.
      std::error_code typeError;
      if (!walk->is_regular_file(typeError)) continue;
      fs::path file = walk->path();
      if (file.extension() == ".idx0") continue;
      // Other files of an archive (pictures, notes) are passed over; a
      // ".mp6" file is taken whatever it holds.
      if (file.extension() != ".mp6") {
        FileProbe probe = ProbeFile(file.string());
        if (!probe.container && !probe.streamHeader && !probe.startsWithRecord) continue;
      }
      found.push_back(file.string());
    }
    if (error)
      throw CToolError(kExitUnreadable, arg + ": cannot be walked (" + error.message() + ")");
    // The walk's order is unspecified, so sorting makes it repeatable. It covers one folder at a
    // time: for arguments b and a, the files of b still come first.
    std::sort(found.begin(), found.end());
    paths.insert(paths.end(), found.begin(), found.end());
  }
  return paths;
}

std::string SidecarPath(const std::string& dataPath) {
  if (dataPath.find("mp6") == std::string::npos) return "";
  std::string sidecar;
  // Works on the whole path, folder names included: "mp6/cam.mp6" becomes "idx0/cam.idx0".
  for (size_t i = 0; i < dataPath.size();) {
    if (dataPath.compare(i, 3, "mp6") == 0) {
      sidecar += "idx0";
      i += 3;
    } else {
      sidecar += dataPath[i++];
    }
  }
  return sidecar;
}

}  // namespace jqfile
