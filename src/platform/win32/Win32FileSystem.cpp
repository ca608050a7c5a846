// The Win32 file system: shared read handles opened with CreateFileA, and the
// "nobody writes this file" test as an open that denies writing to others.
#include <windows.h>

#include <cstring>
#include <malloc.h>
#include <new>

#include "platform/AlignedBuffer.h"
#include "platform/File.h"
#include "platform/StdioStream.h"

namespace jq {
namespace {

class CWin32SharedFile final : public CSharedFile {
 public:
  explicit CWin32SharedFile(HANDLE handle) : handle_(handle) {}
  ~CWin32SharedFile() override { CloseHandle(handle_); }

  bool ReadAt(uint64_t offset, void* dst, size_t size, size_t* got) override {
    size_t total = 0;
    auto* out = static_cast<uint8_t*>(dst);
    while (total < size) {
      OVERLAPPED at = {};
      uint64_t position = offset + total;
      at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      size_t chunk = size - total;
      if (chunk > 0x40000000u) chunk = 0x40000000u;
      DWORD n = 0;
      if (!ReadFile(handle_, out + total, static_cast<DWORD>(chunk), &n, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        *got = total;
        return false;
      }
      if (n == 0) break;
      total += n;
    }
    *got = total;
    return true;
  }

  int64_t Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) return -1;
    return static_cast<int64_t>(size.QuadPart);
  }

 private:
  HANDLE handle_;
};

class CWin32FileSystem final : public CFileSystem {
 public:
  std::unique_ptr<CStream> OpenStream(const std::string& path, StreamMode mode) override {
    return CStdioStream::Open(path, mode);
  }

  std::unique_ptr<CSharedFile> OpenShared(const std::string& path) override {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<CSharedFile> file(new (std::nothrow) CWin32SharedFile(handle));
    if (!file) CloseHandle(handle);
    return file;
  }

  bool Delete(const std::string& path) override { return DeleteFileA(path.c_str()) != 0; }

  // An open that shares reading only fails while anyone holds write access.
  bool NobodyWrites(const std::string& path) override {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
  }
};

}  // namespace

CFileSystem& DefaultFileSystem() {
  static CWin32FileSystem fileSystem;
  return fileSystem;
}

void* AllocatePageAligned(size_t size, bool zeroFill) {
  void* block = _aligned_malloc(size == 0 ? 1 : size, kPageSize);
  if (block != nullptr && zeroFill) std::memset(block, 0, size);
  return block;
}

void FreePageAligned(void* block) { _aligned_free(block); }

}  // namespace jq
