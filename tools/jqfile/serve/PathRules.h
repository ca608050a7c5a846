// Which files a request may name: a path relative to the served folder,
// resolved with its symbolic links, that stays inside the folder.
#ifndef JQFILE_SERVE_PATHRULES_H_
#define JQFILE_SERVE_PATHRULES_H_

#include <filesystem>
#include <string>

namespace jqfile::serve {

// The longest path a request may name, in bytes.
constexpr size_t kLongestRequestPath = 4096;

struct Resolved {
  int status = 404;            // 200: `path` is a regular file inside the folder
  std::filesystem::path path;  // canonical, symbolic links resolved
  std::string reason;          // for the refusal's text
};

class CServedRoot {
 public:
  // `folder` must exist; throws CToolError otherwise.
  explicit CServedRoot(const std::string& folder);
  const std::filesystem::path& path() const { return root_; }

  // A path relative to the folder, as a request gives it (already
  // percent-decoded once). 403 for what tries to leave the folder (an
  // absolute path, "..", a NUL byte, an over-long path, a link out of it),
  // 404 for what does not exist or is not a regular file.
  Resolved Resolve(const std::string& relative) const;

  // True when the canonical `path` lies inside the folder.
  bool Contains(const std::filesystem::path& canonical) const;

  // The path relative to the folder, with "/" between components.
  std::string Relative(const std::filesystem::path& canonical) const;

 private:
  std::filesystem::path root_;
};

}  // namespace jqfile::serve

#endif  // JQFILE_SERVE_PATHRULES_H_
