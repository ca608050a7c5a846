// File access used by the readers and the writer. Everything that touches a
// file goes through a CFileSystem, so that a test can stand in for the disk
// (short writes, I/O errors, a simulated crash) without touching the callers.
#ifndef JQ_PLATFORM_FILE_H_
#define JQ_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace jq {

enum class StreamMode {
  kRead,    // existing file, read only ("rb")
  kUpdate,  // existing file, read and write, no truncation ("r+b")
  kCreate,  // created or truncated, read and write ("w+b")
};

enum class SeekFrom { kBegin, kCurrent, kEnd };

// A buffered file stream with 64-bit positions. One thread at a time.
class CStream {
 public:
  virtual ~CStream() = default;
  // Returns the number of bytes transferred; fewer than asked on end of file
  // or error.
  virtual size_t Read(void* dst, size_t size) = 0;
  virtual size_t Write(const void* src, size_t size) = 0;
  virtual bool Seek(int64_t offset, SeekFrom from) = 0;
  // Current position, -1 on failure.
  virtual int64_t Tell() = 0;
  // Hands buffered bytes to the operating system (they then survive the death
  // of the process; not a power cut).
  virtual bool Flush() = 0;
};

// An unbuffered read handle on an existing file that others may go on
// reading and writing while it is open.
class CSharedFile {
 public:
  virtual ~CSharedFile() = default;
  // Reads up to `size` bytes at `offset`; false on an I/O error. `*got`
  // receives the count read (0 at or past the end).
  virtual bool ReadAt(uint64_t offset, void* dst, size_t size, size_t* got) = 0;
  // Current size in bytes, -1 on failure.
  virtual int64_t Size() = 0;
};

class CFileSystem {
 public:
  virtual ~CFileSystem() = default;
  // Null when the file cannot be opened in that mode.
  virtual std::unique_ptr<CStream> OpenStream(const std::string& path, StreamMode mode) = 0;
  virtual std::unique_ptr<CSharedFile> OpenShared(const std::string& path) = 0;
  virtual bool Delete(const std::string& path) = 0;
  // True only when it is certain that no process, this one included, has the
  // file open for writing. Any doubt (the test cannot be made, the file
  // cannot be opened) answers false.
  virtual bool NobodyWrites(const std::string& path) = 0;
};

// The operating system's file system. Lives for the whole process.
CFileSystem& DefaultFileSystem();

}  // namespace jq

#endif  // JQ_PLATFORM_FILE_H_
