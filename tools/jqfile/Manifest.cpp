#include "Manifest.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "Json.h"
#include "Sha256.h"
#include "Tool.h"
#include "ToolPlatform.h"

#ifndef JQFILE_VERSION
#define JQFILE_VERSION "0"
#endif

namespace fs = std::filesystem;

namespace jqfile {

namespace {

constexpr const char* kManifestKind = "jqfile evidence manifest";

std::vector<std::string>& StoredCommandLine() {
  static std::vector<std::string> line;
  return line;
}

nlohmann::ordered_json FileEntry(const std::string& path) {
  uint64_t size = 0;
  std::string sha = Sha256OfFile(path, size);
  nlohmann::ordered_json entry;
  entry["path"] = path;
  entry["size"] = size;
  entry["sha256"] = sha;
  return entry;
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc = UtcTime(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

void SetCommandLine(int argc, char** argv) { StoredCommandLine().assign(argv, argv + argc); }

std::string ManifestPath(const std::string& output) { return output + ".manifest.json"; }

nlohmann::ordered_json BuildManifest(const std::string& command,
                                     const std::vector<std::string>& inputs,
                                     const std::string& output,
                                     const nlohmann::ordered_json& facts) {
  nlohmann::ordered_json manifest;
  manifest["manifest"] = kManifestKind;
  manifest["format_version"] = 1;
  manifest["command"] = command;
  manifest["tool"] = std::string("jqfile ") + JQFILE_VERSION;
  // The library has no version call: the one the tool was built with.
  manifest["library"] = std::string("JQReadWriterSDK ") + JQFILE_VERSION;
  manifest["created_utc"] = UtcNow();
  manifest["command_line"] = StoredCommandLine();
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const std::string& input : inputs) files.push_back(FileEntry(input));
  manifest["inputs"] = files;
  manifest["output"] = FileEntry(output);
  for (auto it = facts.begin(); it != facts.end(); ++it) manifest[it.key()] = it.value();
  return manifest;
}

void WriteManifest(const std::string& output, const nlohmann::ordered_json& manifest) {
  std::string path = ManifestPath(output);
  std::string temp = path + ".part";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << DumpJson(manifest, 2) << "\n";
    file.close();
    if (!file) {
      std::remove(temp.c_str());
      throw CToolError(kExitOutput, path + ": cannot write the manifest");
    }
  }
  std::error_code error;
  fs::rename(temp, path, error);
  if (error) {
    std::remove(temp.c_str());
    throw CToolError(kExitOutput, path + ": cannot write the manifest: " + error.message());
  }
}

bool CheckManifest(const std::string& path, std::ostream& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw CToolError(kExitUnreadable, path + ": cannot open it");
  std::stringstream text;
  text << file.rdbuf();
  nlohmann::ordered_json manifest =
      nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object() || manifest.value("manifest", "") != kManifestKind ||
      !manifest["inputs"].is_array() || !manifest["output"].is_object()) {
    throw CToolError(kExitUnreadable, path + ": not a jqfile manifest");
  }
  std::vector<nlohmann::ordered_json> entries(manifest["inputs"].begin(), manifest["inputs"].end());
  entries.push_back(manifest["output"]);
  fs::path folder = fs::path(path).parent_path();
  bool allGood = true;
  for (const nlohmann::ordered_json& entry : entries) {
    if (!entry.is_object() || !entry["path"].is_string() || !entry["sha256"].is_string() ||
        !entry["size"].is_number_unsigned()) {
      throw CToolError(kExitUnreadable, path + ": a file entry of the manifest is damaged");
    }
    std::string recorded = entry["path"].get<std::string>();
    std::string actual = recorded;
    std::error_code error;
    if (!fs::is_regular_file(actual, error)) {
      actual = (folder / fs::path(recorded).filename()).string();
    }
    if (!fs::is_regular_file(actual, error)) {
      out << recorded << ": MISSING\n";
      allGood = false;
      continue;
    }
    uint64_t size = 0;
    std::string sha;
    try {
      sha = Sha256OfFile(actual, size);
    } catch (const CToolError& e) {
      out << actual << ": UNREADABLE (" << e.what() << ")\n";
      allGood = false;
      continue;
    }
    if (sha != entry["sha256"].get<std::string>() || size != entry["size"].get<uint64_t>()) {
      out << actual << ": CHANGED (" << size << " bytes, sha256 " << sha << "; the manifest has "
          << entry["size"].get<uint64_t>() << " bytes, sha256 "
          << entry["sha256"].get<std::string>() << ")\n";
      allGood = false;
    } else {
      out << actual << ": OK\n";
    }
  }
  return allGood;
}

}  // namespace jqfile
