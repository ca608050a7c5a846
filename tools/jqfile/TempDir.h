// A private folder that is removed with everything in it when it goes out of
// scope.
#ifndef JQFILE_TEMPDIR_H_
#define JQFILE_TEMPDIR_H_

#include <string>

namespace jqfile {

class CTempDir {
 public:
  explicit CTempDir(const std::string& prefix);  // throws CToolError
  ~CTempDir();
  CTempDir(const CTempDir&) = delete;
  CTempDir& operator=(const CTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes a new folder under the system's temporary folder and returns its
// path (throws CToolError when it cannot).
std::string MakeTempDir(const std::string& prefix);

}  // namespace jqfile

#endif  // JQFILE_TEMPDIR_H_
