// The Win32 file system: streams and shared read handles opened with
// CreateFileA (handles that child processes do not inherit), and the
// "nobody writes this file" test as an open that denies writing to others.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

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

// Opens `path` with a handle that no child process inherits (no security
// attributes) and keeps it only for a file on disk: a pipe, a console or
// another device is refused (a directory cannot be opened this way at all).
HANDLE OpenRegular(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE handle = CreateFileA(path.c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

std::unique_ptr<CStream> StreamOn(HANDLE handle, bool writable) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle), writable ? _O_RDWR : _O_RDONLY);
  if (fd == -1) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, writable ? "r+b" : "rb");
  if (file == nullptr) {
    _close(fd);
    return nullptr;
  }
  return CStdioStream::Adopt(file);
}

// Every handle shares deletion: a reader that holds a sidecar open never
// keeps its writer from removing it (its name goes at once, or when the
// last handle closes on systems without POSIX delete semantics). Write
// access is what claims a file, not the name.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareReading = FILE_SHARE_READ | FILE_SHARE_DELETE;

class CWin32FileSystem final : public CFileSystem {
 public:
  // A writer's write access is its claim: an open that denies writing to
  // others (a repair) fails while it lives, and while a repair lives this
  // open fails before CREATE_ALWAYS truncates anything. A new file shares
  // reading only, so that a second writer of the same name (another handle,
  // another process) fails too, as the lock refuses it on Linux.
  std::unique_ptr<CStream> OpenStream(const std::string& path, StreamMode mode) override {
    switch (mode) {
      case StreamMode::kRead:
        return StreamOn(OpenRegular(path, GENERIC_READ, kShareAll, OPEN_EXISTING), false);
      case StreamMode::kUpdate:
        return StreamOn(OpenRegular(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING),
                        true);
      case StreamMode::kCreate:
        return StreamOn(
            OpenRegular(path, GENERIC_READ | GENERIC_WRITE, kShareReading, CREATE_ALWAYS), true);
    }
    return nullptr;
  }

  std::unique_ptr<CSharedFile> OpenShared(const std::string& path) override {
    HANDLE handle = OpenRegular(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<CSharedFile> file(new (std::nothrow) CWin32SharedFile(handle));
    if (!file) CloseHandle(handle);
    return file;
  }

  bool Delete(const std::string& path) override { return DeleteFileA(path.c_str()) != 0; }

  // Sharing reading only: fails while anyone holds write access, and keeps
  // everyone else from getting it while the stream lives.
  std::unique_ptr<CStream> OpenForRepair(const std::string& path) override {
    return StreamOn(OpenRegular(path, GENERIC_READ | GENERIC_WRITE, kShareReading, OPEN_EXISTING),
                    true);
  }
};

}  // namespace

CFileSystem& DefaultFileSystem() {
  static CWin32FileSystem fileSystem;
  return fileSystem;
}

}  // namespace jq
