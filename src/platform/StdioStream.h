// CStream over the C library's buffered streams, with a 256 KiB page-aligned
// stream buffer (record-by-record I/O through the default buffer is up to
// 2.5 times slower). The system's halves: posix/PosixStdioStream.cpp,
// win32/Win32StdioStream.cpp.
#ifndef JQ_PLATFORM_STDIOSTREAM_H_
#define JQ_PLATFORM_STDIOSTREAM_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/AlignedBuffer.h"
#include "platform/File.h"

namespace jq {

class CStdioStream final : public CStream {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  // Takes over `file` (an open stream of a regular file; closed on
  // failure). Null only when memory is exhausted.
  static std::unique_ptr<CStream> Adopt(std::FILE* file);
  ~CStdioStream() override;

  size_t Read(void* dst, size_t size) override;
  size_t Write(const void* src, size_t size) override;
  bool Seek(int64_t offset, SeekFrom from) override;
  int64_t Tell() override;
  bool Flush() override;
  bool Truncate(uint64_t size) override;
  bool Close() override;

  // The C library's origin of a seek (SEEK_SET, SEEK_CUR, SEEK_END), which
  // the system's seek calls take too.
  static int Whence(SeekFrom from);

 private:
  explicit CStdioStream(std::FILE* file) : file_(file) {}

  std::FILE* file_;
  CAlignedBuffer buffer_;
};

}  // namespace jq

#endif  // JQ_PLATFORM_STDIOSTREAM_H_
