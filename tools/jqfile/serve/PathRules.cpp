/*
 * Turns the path text of a request into a canonical file inside the served folder, or into a
 * refusal with an HTTP status and a reason. Resolve judges the text first, then lets the file
 * system follow links, and only then compares the result with root_, which the constructor made
 * canonical so that both sides can be compared name by name.
 */
#include "serve/PathRules.h"

#include <system_error>

#include "Tool.h"

namespace fs = std::filesystem;

namespace jqfile::serve {

CServedRoot::CServedRoot(const std::string& folder) {
  std::error_code error;
  root_ = fs::canonical(folder, error);
  if (error || !fs::is_directory(root_, error)) {
    throw CToolError(kExitUnreadable, folder + ": not a folder");
  }
}

bool CServedRoot::Contains(const fs::path& canonical) const {
  auto r = root_.begin();
  auto p = canonical.begin();
  // Compares whole components, not characters: with the root /srv/rec, /srv/recordings/a fails
  // because "recordings" is not "rec".
  for (; r != root_.end(); ++r, ++p) {
    if (p == canonical.end() || *p != *r) return false;
  }
  return p != canonical.end();  // the folder itself is no file inside it
}

std::string CServedRoot::Relative(const fs::path& canonical) const {
  return canonical.lexically_relative(root_).generic_string();
}

Resolved CServedRoot::Resolve(const std::string& relative) const {
  Resolved result;
  if (relative.empty()) {
    result.reason = "no path";
    return result;
  }
  // From here on a refusal is 403 unless a branch sets 404.
  result.status = 403;
  if (relative.size() > kLongestRequestPath) {
    result.reason = "the path is too long";
    return result;
  }
  if (relative.find('\0') != std::string::npos) {
    result.reason = "the path holds a NUL byte";
    return result;
  }
  fs::path given(relative);
  if (given.is_absolute() || given.has_root_name() || given.has_root_directory() ||
      relative[0] == '/' || relative[0] == '\\') {
    result.reason = "the path is absolute";
    return result;
  }
  for (const fs::path& part : given) {
    // Only a whole component counts: "a..b" passes, while "a/../b" is refused although it would
    // stay inside.
    if (part == "..") {
      result.reason = "the path leaves the folder";
      return result;
    }
  }
  std::error_code error;
  fs::path canonical = fs::canonical(root_ / given, error);
  if (error) {
    result.status = 404;
    result.reason = "no such file";
    return result;
  }
  if (!Contains(canonical)) {
    result.reason = "the path leads out of the folder";
    return result;
  }
  if (!fs::is_regular_file(canonical, error)) {
    result.status = 404;
    result.reason = "not a regular file";
    return result;
  }
  result.status = 200;
  result.path = canonical;
  return result;
}

}  // namespace jqfile::serve
