#include "platform/StdioStream.h"

#include <new>

namespace jq {
namespace {

const char* ModeString(StreamMode mode) {
  switch (mode) {
    case StreamMode::kRead:
      return "rb";
    case StreamMode::kUpdate:
      return "r+b";
    case StreamMode::kCreate:
      return "w+b";
  }
  return "rb";
}

int Whence(SeekFrom from) {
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

}  // namespace

std::unique_ptr<CStream> CStdioStream::Open(const std::string& path, StreamMode mode) {
  std::FILE* file = std::fopen(path.c_str(), ModeString(mode));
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

CStdioStream::~CStdioStream() { std::fclose(file_); }

size_t CStdioStream::Read(void* dst, size_t size) {
  if (size == 0) return 0;
  return std::fread(dst, 1, size, file_);
}

size_t CStdioStream::Write(const void* src, size_t size) {
  if (size == 0) return 0;
  return std::fwrite(src, 1, size, file_);
}

bool CStdioStream::Seek(int64_t offset, SeekFrom from) {
#if defined(_WIN32)
  return _fseeki64(file_, offset, Whence(from)) == 0;
#else
  return fseeko(file_, static_cast<off_t>(offset), Whence(from)) == 0;
#endif
}

int64_t CStdioStream::Tell() {
#if defined(_WIN32)
  return _ftelli64(file_);
#else
  return static_cast<int64_t>(ftello(file_));
#endif
}

bool CStdioStream::Flush() { return std::fflush(file_) == 0; }

}  // namespace jq
