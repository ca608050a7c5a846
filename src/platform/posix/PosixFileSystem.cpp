// The POSIX file system: streams and shared read handles on descriptors of
// regular files, and the claims of writers and repairs as open file
// description locks (Linux), which never signal anyone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/File.h"
#include "platform/StdioStream.h"
#include "platform/posix/PosixDirectStream.h"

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

// Opens `path` close-on-exec without ever waiting for a peer (a FIFO's open
// would wait for its other end) and keeps the descriptor only when it names
// a regular file. -1 otherwise.
int OpenRegular(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Reads of a regular file never wait anyway; the ordinary mode it is.
  const int status = ::fcntl(fd, F_GETFL);
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// True when the descriptor names a file of zero bytes; false also when its
// size cannot be read (then the file is truncated as any other).
bool IsEmpty(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_size == 0;
}

enum class Claim { kTaken, kHeldByAnother, kUnknown };

// A write lock of the whole file on the descriptor's open file description:
// it lives until the last descriptor of that description is closed and
// conflicts with every other description, in this process or another.
Claim ClaimFile(int fd) {
#if defined(F_OFD_SETLK)
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return Claim::kTaken;
  return errno == EAGAIN || errno == EACCES ? Claim::kHeldByAnother : Claim::kUnknown;
#else
  (void)fd;
  return Claim::kUnknown;
#endif
}

std::unique_ptr<CStream> StreamOn(int fd, const char* mode) {
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return CStdioStream::Adopt(file);
}

class CPosixFileSystem final : public CFileSystem {
 public:
  std::unique_ptr<CStream> OpenStream(const std::string& path, StreamMode mode) override {
    if (mode == StreamMode::kRead) {
      int fd = OpenRegular(path, O_RDONLY);
      return fd < 0 ? nullptr : StreamOn(fd, "rb");
    }
    int fd = OpenRegular(path, mode == StreamMode::kCreate ? O_RDWR | O_CREAT : O_RDWR);
    if (fd < 0) return nullptr;
    // A repair or another recording holds the file. Where locks can't be
    // taken at all (some network file systems) the file is written without.
    if (ClaimFile(fd) == Claim::kHeldByAnother) {
      ::close(fd);
      return nullptr;
    }
    // Truncated only under the claim: a repair in progress keeps its file.
    // An empty file (the usual case: just created) is left alone. Some file
    // systems take a truncation to zero for a file being replaced and then
    // push all of its data to the device when it is closed (ext4 allocates
    // and submits every delayed block inside close), which a recording
    // written to a new file must not pay for.
    if (mode == StreamMode::kCreate && !IsEmpty(fd) && ::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return nullptr;
    }
    // A new file is written by the writer thread in large gathered writes:
    // a stream buffer would only copy them.
    if (mode == StreamMode::kCreate) return CPosixDirectStream::Adopt(fd);
    return StreamOn(fd, "r+b");
  }

  std::unique_ptr<CSharedFile> OpenShared(const std::string& path) override {
    int fd = OpenRegular(path, O_RDONLY);
    if (fd < 0) return nullptr;
    std::unique_ptr<CSharedFile> file(new (std::nothrow) CPosixSharedFile(fd));
    if (!file) ::close(fd);
    return file;
  }

  bool Delete(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

  std::unique_ptr<CStream> OpenForRepair(const std::string& path) override {
    int fd = OpenRegular(path, O_RDWR);
    if (fd < 0) return nullptr;
    if (ClaimFile(fd) != Claim::kTaken) {
      ::close(fd);
      return nullptr;
    }
    return StreamOn(fd, "r+b");
  }
};

}  // namespace

CFileSystem& DefaultFileSystem() {
  static CPosixFileSystem fileSystem;
  return fileSystem;
}

}  // namespace jq
