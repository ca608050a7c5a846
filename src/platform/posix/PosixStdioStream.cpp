// CStdioStream's reads, writes, seeks and cut on POSIX systems: 64-bit
// offsets through fseeko and ftello, the cut through ftruncate.
#include <sys/types.h>
#include <unistd.h>

#include "platform/StdioStream.h"

namespace jq {

// A stream is used by one thread at a time: where the C library offers it,
// reads and writes skip its per-call stream lock (a record read is two
// calls, and on small records the lock costs as much as the copy).
size_t CStdioStream::Read(void* dst, size_t size) {
  if (size == 0 || file_ == nullptr) return 0;
#if defined(__GLIBC__)
  return fread_unlocked(dst, 1, size, file_);
#else
  return std::fread(dst, 1, size, file_);
#endif
}

size_t CStdioStream::Write(const void* src, size_t size) {
  if (size == 0 || file_ == nullptr) return 0;
#if defined(__GLIBC__)
  return fwrite_unlocked(src, 1, size, file_);
#else
  return std::fwrite(src, 1, size, file_);
#endif
}

bool CStdioStream::Seek(int64_t offset, SeekFrom from) {
  if (file_ == nullptr) return false;
  return fseeko(file_, static_cast<off_t>(offset), Whence(from)) == 0;
}

int64_t CStdioStream::Tell() {
  if (file_ == nullptr) return -1;
  return static_cast<int64_t>(ftello(file_));
}

bool CStdioStream::Truncate(uint64_t size) {
  if (file_ == nullptr || std::fflush(file_) != 0) return false;
  return ::ftruncate(fileno(file_), static_cast<off_t>(size)) == 0;
}

}  // namespace jq
