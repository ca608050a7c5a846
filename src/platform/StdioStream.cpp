// The part of CStdioStream common to every system; reads, writes, seeks and
// the cut are in posix/PosixStdioStream.cpp and win32/Win32StdioStream.cpp.
#include "platform/StdioStream.h"

#include <new>

namespace jq {

int CStdioStream::Whence(SeekFrom from) {
  switch (from) {
    case SeekFrom::kBegin:
      return SEEK_SET;
    case SeekFrom::kCurrent:
      return SEEK_CUR;
    case SeekFrom::kEnd:
      return SEEK_END;
  }
  return SEEK_SET;
}

std::unique_ptr<CStream> CStdioStream::Adopt(std::FILE* file) {
  if (file == nullptr) return nullptr;
  std::unique_ptr<CStdioStream> stream(new (std::nothrow) CStdioStream(file));
  if (!stream) {
    std::fclose(file);
    return nullptr;
  }
  // Without the large buffer the stream still works, only slower. The C
  // library fills it before it reads from it: no zero-fill.
  if (stream->buffer_.Reset(kBufferSize, false)) {
    std::setvbuf(file, reinterpret_cast<char*>(stream->buffer_.data()), _IOFBF, kBufferSize);
  }
  return stream;
}

CStdioStream::~CStdioStream() {
  if (file_ != nullptr) std::fclose(file_);
}

bool CStdioStream::Close() {
  if (file_ == nullptr) return false;
  std::FILE* file = file_;
  file_ = nullptr;
  return std::fclose(file) == 0;
}

bool CStdioStream::Flush() { return file_ != nullptr && std::fflush(file_) == 0; }

}  // namespace jq
