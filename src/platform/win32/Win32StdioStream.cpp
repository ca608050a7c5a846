// CStdioStream's reads, writes, seeks and cut on Windows: 64-bit offsets
// through _fseeki64 and _ftelli64, the cut on the stream's file handle.
#include <io.h>
#include <windows.h>

#include "platform/StdioStream.h"

namespace jq {

size_t CStdioStream::Read(void* dst, size_t size) {
  if (size == 0 || file_ == nullptr) return 0;
  return std::fread(dst, 1, size, file_);
}

size_t CStdioStream::Write(const void* src, size_t size) {
  if (size == 0 || file_ == nullptr) return 0;
  return std::fwrite(src, 1, size, file_);
}

bool CStdioStream::Seek(int64_t offset, SeekFrom from) {
  if (file_ == nullptr) return false;
  return _fseeki64(file_, offset, Whence(from)) == 0;
}

int64_t CStdioStream::Tell() {
  if (file_ == nullptr) return -1;
  return _ftelli64(file_);
}

bool CStdioStream::Truncate(uint64_t size) {
  if (file_ == nullptr || std::fflush(file_) != 0) return false;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
  if (handle == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle) &&
         _fseeki64(file_, static_cast<int64_t>(size), SEEK_SET) == 0;
}

}  // namespace jq
