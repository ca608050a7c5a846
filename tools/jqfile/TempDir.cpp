/*
 * Creates uniquely named folders for temporary work and, through CTempDir, deletes them with their
 * contents at the end of a scope.
 */
#include "TempDir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "Tool.h"

namespace fs = std::filesystem;

namespace jqfile {

std::string MakeTempDir(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = ".";
  auto stamp =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (prefix + "-" + std::to_string(stamp % 1000000007ull) + "-" +
                                 std::to_string(counter++));
    // An existing folder makes this return false, and the next attempt tries a new counter value.
    if (fs::create_directory(candidate, error)) return candidate.string();
  }
  throw CToolError(kExitOutput, "cannot make a temporary folder in " + base.string());
}

CTempDir::CTempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}

CTempDir::~CTempDir() {
  // With an error code remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code error;
  fs::remove_all(path_, error);
}

}  // namespace jqfile
