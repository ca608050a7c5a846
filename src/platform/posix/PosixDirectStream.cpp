/*
 * Moves bytes between the caller and a descriptor with plain system calls, repeating short
 * transfers until the request is met, the file ends or an error stops it. A single write is a
 * gather of one piece, so partial writes are handled in one place. The descriptor's own file
 * offset is the only position. Closing sets fd_ to -1, after which operations fail or move no
 * bytes.
 */
#include "platform/posix/PosixDirectStream.h"

#include <limits.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/StdioStream.h"

namespace jq {
namespace {

#if defined(IOV_MAX)
constexpr size_t kMaxPieces = IOV_MAX;
#else
constexpr size_t kMaxPieces = 16;  // the least a POSIX system allows
#endif

// Pieces handed to one writev; its memory is on the stack.
constexpr size_t kPiecesPerCall = kMaxPieces < 256 ? kMaxPieces : 256;

}  // namespace

std::unique_ptr<CStream> CPosixDirectStream::Adopt(int fd) {
  if (fd < 0) return nullptr;
  std::unique_ptr<CStream> stream(new (std::nothrow) CPosixDirectStream(fd));
  if (!stream) ::close(fd);
  return stream;
}

CPosixDirectStream::~CPosixDirectStream() {
  if (fd_ >= 0) ::close(fd_);
}

size_t CPosixDirectStream::Read(void* dst, size_t size) {
  size_t total = 0;
  auto* out = static_cast<uint8_t*>(dst);
  while (fd_ >= 0 && total < size) {
    const ssize_t n = ::read(fd_, out + total, size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

size_t CPosixDirectStream::Write(const void* src, size_t size) {
  ByteSpan piece;
  piece.data = src;
  piece.size = size;
  return WriteGather(&piece, 1);
}

// Returns the bytes written, less than the sum of the pieces after an error. With pieces of 10, 0
// and 20 bytes and a call that takes 15, next passes the first two and skip becomes 5, so the
// following call starts at byte 5 of the third.
size_t CPosixDirectStream::WriteGather(const ByteSpan* pieces, size_t count) {
  if (fd_ < 0) return 0;
  size_t total = 0;
  size_t next = 0;  // the first piece not yet in `vec`
  size_t skip = 0;  // bytes of pieces[next] already written
  iovec vec[kPiecesPerCall];
  while (next < count) {
    size_t n = 0;
    for (size_t i = next; i < count && n < kPiecesPerCall; ++i) {
      const size_t from = i == next ? skip : 0;
      // Nothing left in this piece; it must not use up an entry of vec.
      if (pieces[i].size == from) continue;
      vec[n].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(pieces[i].data) + from);
      vec[n].iov_len = pieces[i].size - from;
      ++n;
    }
    if (n == 0) break;
    const ssize_t written = ::writev(fd_, vec, static_cast<int>(n));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    // Past the pieces the call took, whole or in part.
    total += static_cast<size_t>(written);
    size_t left = static_cast<size_t>(written);
    while (next < count && left >= pieces[next].size - skip) {
      left -= pieces[next].size - skip;
      skip = 0;
      ++next;
    }
    // Added, not assigned: one piece can be cut short by several calls in a row.
    skip += left;
  }
  return total;
}

bool CPosixDirectStream::Seek(int64_t offset, SeekFrom from) {
  return fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(offset), CStdioStream::Whence(from)) >= 0;
}

int64_t CPosixDirectStream::Tell() {
  if (fd_ < 0) return -1;
  return static_cast<int64_t>(::lseek(fd_, 0, SEEK_CUR));
}

bool CPosixDirectStream::Flush() { return fd_ >= 0; }

// The file offset stays where it was, even past the new end.
bool CPosixDirectStream::Truncate(uint64_t size) {
  return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool CPosixDirectStream::Close() {
  if (fd_ < 0) return false;
  const int fd = fd_;
  // Cleared before closing so that the destructor can't close the number again.
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace jq
