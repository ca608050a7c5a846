// A CFileSystem over another one that can fail on demand: refuse to create
// files whose path contains a pattern, cut the Nth write short (and every
// write after it), or discard every byte written while counting positions
// (to reach file sizes that would not fit on a test machine's disk).
#ifndef JQ_TESTS_SUPPORT_FAULTFILESYSTEM_H_
#define JQ_TESTS_SUPPORT_FAULTFILESYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/File.h"
#include "platform/Sync.h"

namespace jq::test {

class FaultFileSystem final : public CFileSystem {
 public:
  explicit FaultFileSystem(CFileSystem& base = DefaultFileSystem()) : base_(base) {}

  // Creating a file whose path contains `pattern` fails.
  void FailCreate(const std::string& pattern);
  // Write number `n` (1 for the first one, counted over every stream of
  // paths containing `pattern`) writes only `keep` bytes; every later write
  // to those streams writes nothing.
  void FailWrite(const std::string& pattern, uint64_t n, size_t keep = 0);
  // As FailWrite, but only write number `n` is cut short; later ones pass.
  void FailWriteOnce(const std::string& pattern, uint64_t n, size_t keep = 0);
  // Streams of paths containing `pattern` store nothing; positions advance.
  void Discard(const std::string& pattern);

  uint64_t writesSeen() const;

  std::unique_ptr<CStream> OpenStream(const std::string& path, StreamMode mode) override;
  std::unique_ptr<CSharedFile> OpenShared(const std::string& path) override {
    return base_.OpenShared(path);
  }
  bool Delete(const std::string& path) override { return base_.Delete(path); }
  bool NobodyWrites(const std::string& path) override { return base_.NobodyWrites(path); }

  // Called by the streams: how many of `size` bytes the write may pass on.
  size_t AdmitWrite(size_t size);

 private:
  CFileSystem& base_;
  mutable CLock lock_;
  std::string failCreate_;
  std::string failWrite_;
  uint64_t failAt_ = 0;
  size_t keep_ = 0;
  bool once_ = false;
  uint64_t writes_ = 0;
  std::string discard_;
};

}  // namespace jq::test

#endif  // JQ_TESTS_SUPPORT_FAULTFILESYSTEM_H_
