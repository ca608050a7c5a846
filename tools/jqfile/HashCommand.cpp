// jqfile hash: SHA-256 of files, and the check of an evidence manifest
// against the files it names.
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Manifest.h"
#include "Sha256.h"
#include "Tool.h"

namespace jqfile {
namespace {

struct HashOptions {
  std::vector<std::string> files;
};

bool IsManifestName(const std::string& path) {
  static const std::string kEnd = ".manifest.json";
  return path.size() >= kEnd.size() &&
         path.compare(path.size() - kEnd.size(), kEnd.size(), kEnd) == 0;
}

void RunHash(const HashOptions& options) {
  int exitCode = kExitOk;
  for (const std::string& file : options.files) {
    try {
      if (IsManifestName(file)) {
        std::cout << file << ":\n";
        if (!CheckManifest(file, std::cout)) exitCode = std::max<int>(exitCode, kExitDamaged);
      } else {
        uint64_t size = 0;
        std::string sha = Sha256OfFile(file, size);
        std::cout << sha << "  " << file << "\n";
      }
    } catch (const CToolError& e) {
      PrintError(e.what());
      exitCode = std::max(exitCode, e.exitCode());
    }
  }
  SetExitCode(exitCode);
}

}  // namespace

void AddHashCommand(CLI::App& app) {
  auto options = std::make_shared<HashOptions>();
  CLI::App* command = app.add_subcommand(
      "hash",
      "SHA-256 of files; for a manifest (NAME.manifest.json, written by export and cut\n"
      "with --manifest), checks every file it names against its size and SHA-256.");
  command->add_option("files", options->files, "files, or manifests to check")->required();
  command->footer(
      "A manifest's file is found at its path as recorded, else beside the manifest.\n"
      "Example: jqfile hash incident.mp4.manifest.json\n"
      "Exit codes: 0 every manifest matches, 1 a file differs from its manifest or is\n"
      "missing, 2 a file cannot be read or is not a manifest, 3 bad arguments.");
  command->callback([options] { RunHash(*options); });
}

}  // namespace jqfile
