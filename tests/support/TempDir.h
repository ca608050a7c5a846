// A temporary folder that a test owns; removed with everything in it.
#ifndef JQ_TESTS_SUPPORT_TEMPDIR_H_
#define JQ_TESTS_SUPPORT_TEMPDIR_H_

#include <cstdint>
#include <string>
#include <vector>

namespace jq::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers; reading a missing file yields an empty vector.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);

}  // namespace jq::test

#endif  // JQ_TESTS_SUPPORT_TEMPDIR_H_
