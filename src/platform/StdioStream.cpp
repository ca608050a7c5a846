#include "platform/StdioStream.h"

#include <new>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace jq {

const char* CStdioStream::ModeString(StreamMode mode) {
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

namespace {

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
#if defined(_WIN32)
  return _fseeki64(file_, offset, Whence(from)) == 0;
#else
  return fseeko(file_, static_cast<off_t>(offset), Whence(from)) == 0;
#endif
}

int64_t CStdioStream::Tell() {
  if (file_ == nullptr) return -1;
#if defined(_WIN32)
  return _ftelli64(file_);
#else
  return static_cast<int64_t>(ftello(file_));
#endif
}

bool CStdioStream::Flush() { return file_ != nullptr && std::fflush(file_) == 0; }

bool CStdioStream::Truncate(uint64_t size) {
  if (file_ == nullptr || std::fflush(file_) != 0) return false;
#if defined(_WIN32)
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
  if (handle == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle) &&
         _fseeki64(file_, static_cast<int64_t>(size), SEEK_SET) == 0;
#else
  return ::ftruncate(fileno(file_), static_cast<off_t>(size)) == 0;
#endif
}

}  // namespace jq
