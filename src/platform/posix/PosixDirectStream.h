// A CStream on a POSIX descriptor with no buffer of its own: every write is
// handed to the system when it is made, and a gather write is one writev
// call for all its pieces. A writer that gathers its records itself (the
// container writer writes them from the frame cache where they lie) so
// writes each byte once, without a copy into a stream buffer between.
#ifndef JQ_PLATFORM_POSIX_POSIXDIRECTSTREAM_H_
#define JQ_PLATFORM_POSIX_POSIXDIRECTSTREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/File.h"

namespace jq {

class CPosixDirectStream final : public CStream {
 public:
  // Takes over `fd` (an open descriptor of a regular file; closed on
  // failure). Null only when memory is exhausted.
  static std::unique_ptr<CStream> Adopt(int fd);
  ~CPosixDirectStream() override;

  CPosixDirectStream(const CPosixDirectStream&) = delete;
  CPosixDirectStream& operator=(const CPosixDirectStream&) = delete;

  size_t Read(void* dst, size_t size) override;
  size_t Write(const void* src, size_t size) override;
  size_t WriteGather(const ByteSpan* pieces, size_t count) override;
  bool Seek(int64_t offset, SeekFrom from) override;
  int64_t Tell() override;
  // Nothing is kept back: true while the stream is open.
  bool Flush() override;
  bool Truncate(uint64_t size) override;
  bool Close() override;

 private:
  explicit CPosixDirectStream(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace jq

#endif  // JQ_PLATFORM_POSIX_POSIXDIRECTSTREAM_H_
