// Evidence manifests: what an export or a cut read and wrote, with the
// SHA-256 of every file, written beside the output as OUTPUT.manifest.json,
// and checked against the files by `jqfile hash`.
#ifndef JQFILE_MANIFEST_H_
#define JQFILE_MANIFEST_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace jqfile {

// The command line as main received it, for the manifests.
void SetCommandLine(int argc, char** argv);

// "clip.mp4" -> "clip.mp4.manifest.json".
std::string ManifestPath(const std::string& output);

// The manifest of `command` ("export", "cut"): the tool and library
// versions, the time it was made (UTC), the command line, every input and
// the output with size and SHA-256, then the members of `facts` (the clip,
// frame counts, gaps). Throws CToolError when a file cannot be read.
nlohmann::ordered_json BuildManifest(const std::string& command,
                                     const std::vector<std::string>& inputs,
                                     const std::string& output,
                                     const nlohmann::ordered_json& facts);

// Writes it to ManifestPath(output) under a temporary name first, so that a
// manifest on disk is always whole. Throws CToolError (exit code 4).
void WriteManifest(const std::string& output, const nlohmann::ordered_json& manifest);

// Checks a manifest against the files it names (a path as recorded, else the
// file of that name beside the manifest): one line a file on `out`; returns
// false on any mismatch or missing file. Throws CToolError when `path` is
// not a manifest.
bool CheckManifest(const std::string& path, std::ostream& out);

}  // namespace jqfile

#endif  // JQFILE_MANIFEST_H_
