// The POSIX file system: shared read handles on file descriptors, and the
// "nobody writes this file" test through a read lease.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/AlignedBuffer.h"
#include "platform/File.h"
#include "platform/StdioStream.h"

namespace jq {
namespace {

class CPosixSharedFile final : public CSharedFile {
 public:
  explicit CPosixSharedFile(int fd) : fd_(fd) {}
  ~CPosixSharedFile() override { ::close(fd_); }

  bool ReadAt(uint64_t offset, void* dst, size_t size, size_t* got) override {
    size_t total = 0;
    auto* out = static_cast<uint8_t*>(dst);
    while (total < size) {
      ssize_t n = ::pread(fd_, out + total, size - total, static_cast<off_t>(offset + total));
      if (n < 0) {
        if (errno == EINTR) continue;
        *got = total;
        return false;
      }
      if (n == 0) break;
      total += static_cast<size_t>(n);
    }
    *got = total;
    return true;
  }

  int64_t Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }

 private:
  int fd_;
};

class CPosixFileSystem final : public CFileSystem {
 public:
  std::unique_ptr<CStream> OpenStream(const std::string& path, StreamMode mode) override {
    return CStdioStream::Open(path, mode);
  }

  std::unique_ptr<CSharedFile> OpenShared(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<CSharedFile> file(new (std::nothrow) CPosixSharedFile(fd));
    if (!file) ::close(fd);
    return file;
  }

  bool Delete(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

  // The kernel grants a read lease only when no descriptor anywhere has the
  // file open for writing; that is exactly the question.
  bool NobodyWrites(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool granted = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (granted) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    return granted;
  }
};

}  // namespace

CFileSystem& DefaultFileSystem() {
  static CPosixFileSystem fileSystem;
  return fileSystem;
}

void* AllocatePageAligned(size_t size, bool zeroFill) {
  void* block = nullptr;
  if (::posix_memalign(&block, kPageSize, size == 0 ? 1 : size) != 0) return nullptr;
  if (zeroFill) std::memset(block, 0, size);
  return block;
}

void FreePageAligned(void* block) { std::free(block); }

}  // namespace jq
