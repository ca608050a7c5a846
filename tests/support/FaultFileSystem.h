// A CFileSystem over another one that can fail on demand.
//
// Library-call faults: refuse to create files whose path contains a pattern,
// cut the Nth write short (and every write after it), or discard every byte
// written while counting positions (to reach file sizes that would not fit
// on a test machine's disk).
//
// System-call faults: streams of the chosen paths buffer their writes as
// the C library does (256 KiB) and count every call that would reach the
// operating system (open, write of the buffer, seek, read, truncate, close,
// delete). Call number N can fail once, or from then on, or be a crash:
// that call and every later one refused, buffered bytes lost. A size limit
// cuts writes that would grow a file past it, as a disk that is full or a
// file size limit does; a write delay makes every write of the buffer
// return late, as a slow disk does.
#ifndef JQ_TESTS_SUPPORT_FAULTFILESYSTEM_H_
#define JQ_TESTS_SUPPORT_FAULTFILESYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/File.h"
#include "platform/Sync.h"

namespace jq::test {

enum class CallFault {
  kNone,
  kErrorOnce,    // call N fails; later ones pass
  kErrorOnward,  // call N and every later one fail
  kCrash,        // as kErrorOnward, and buffered bytes are never written
};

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

  // System-call faults for the paths containing `pattern`: call number `n`
  // (from 1) fails as `fault`; with n 0 the calls are only counted.
  void FailCall(const std::string& pattern, uint64_t n, CallFault fault);
  // Every write of those paths' buffers returns `ms` late (a slow disk).
  void DelayWrites(uint32_t ms);
  uint32_t writeDelayMs() const;
  // Those paths' files cannot grow past `limit` bytes (0: no limit).
  void LimitSize(uint64_t limit);
  uint64_t callsSeen() const;
  // Whether the call fault or the size limit has failed a call.
  bool faultFired() const;
  // Runs `hook` each time a stream of a path containing `pattern` is opened,
  // before it is opened.
  void OnOpen(const std::string& pattern, std::function<void()> hook);

  std::unique_ptr<CStream> OpenStream(const std::string& path, StreamMode mode) override;
  std::unique_ptr<CSharedFile> OpenShared(const std::string& path) override {
    return base_.OpenShared(path);
  }
  bool Delete(const std::string& path) override;
  std::unique_ptr<CStream> OpenForRepair(const std::string& path) override;

  // Called by the streams: how many of `size` bytes the write may pass on.
  size_t AdmitWrite(size_t size);
  // Called by the system-call streams before each call (`what` it is);
  // false fails it. For a write at `position`, *size is cut to what the
  // size limit allows. With JQ_TRACE_CALLS set every call is printed.
  bool AdmitCall(const char* what, uint64_t position = 0, size_t* size = nullptr);
  bool crashed() const;

 private:
  std::unique_ptr<CStream> Wrap(const std::string& path, std::unique_ptr<CStream> base);
  bool CallsCounted(const std::string& path) const;

  CFileSystem& base_;
  mutable CLock lock_;
  std::string failCreate_;
  std::string failWrite_;
  uint64_t failAt_ = 0;
  size_t keep_ = 0;
  bool once_ = false;
  uint64_t writes_ = 0;
  std::string discard_;

  std::string callPattern_;
  uint64_t failCallAt_ = 0;
  CallFault callFault_ = CallFault::kNone;
  uint64_t calls_ = 0;
  uint64_t sizeLimit_ = 0;
  uint32_t writeDelayMs_ = 0;
  bool fired_ = false;
  bool crashed_ = false;
  std::string hookPattern_;
  std::function<void()> hook_;
};

}  // namespace jq::test

#endif  // JQ_TESTS_SUPPORT_FAULTFILESYSTEM_H_
