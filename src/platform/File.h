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

// Only regular files are opened: a directory, a FIFO, a device or a socket
// is refused at once, and no open or read ever waits for a peer. Every file
// is opened close-on-exec (not inheritable on Windows), so that a child
// process never keeps one open.
enum class StreamMode {
  kRead,    // existing file, read only ("rb")
  kUpdate,  // existing file, read and write, no truncation ("r+b")
  kCreate,  // created or truncated, read and write ("w+b"); on POSIX
            // systems without a stream buffer (every write goes to the
            // system as it is made)
};

enum class SeekFrom { kBegin, kCurrent, kEnd };

// Bytes to be written, where they lie.
struct ByteSpan {
  const void* data = nullptr;
  size_t size = 0;
};

// A file stream with 64-bit positions. One thread at a time. A stream may
// keep written bytes in a buffer of its own until Flush, or hand every write
// to the system at once.
class CStream {
 public:
  virtual ~CStream() = default;
  // Returns the number of bytes transferred; fewer than asked on end of file
  // or error.
  virtual size_t Read(void* dst, size_t size) = 0;
  virtual size_t Write(const void* src, size_t size) = 0;
  // Writes the `count` pieces one after the other, as if each were written
  // in turn; a stream that hands writes to the system at once makes one
  // call of it for all of them. The pieces' memory is not used after the
  // return. Returns the bytes written; fewer than the pieces hold on error,
  // and then the rest is not written.
  virtual size_t WriteGather(const ByteSpan* pieces, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t written = Write(pieces[i].data, pieces[i].size);
      total += written;
      if (written != pieces[i].size) break;
    }
    return total;
  }
  virtual bool Seek(int64_t offset, SeekFrom from) = 0;
  // Current position, -1 on failure.
  virtual int64_t Tell() = 0;
  // Hands buffered bytes to the operating system (they then survive the death
  // of the process; not a power cut). False when they could not all be
  // handed over: what did not reach the system is gone from the buffer.
  virtual bool Flush() = 0;
  // Flushes, then cuts or extends the file to `size` bytes; the position is
  // then undefined until the next Seek. False on failure.
  virtual bool Truncate(uint64_t size) {
    (void)size;
    return false;
  }
  // Flushes and closes the file; later calls fail. False when the last
  // bytes could not be handed over or the system reports an error at the
  // close. Destroying an open stream closes it unchecked.
  virtual bool Close() { return Flush(); }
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

// Writers and repairs exclude each other. A stream opened for writing
// (kCreate, kUpdate) holds a claim on its file for as long as it is open:
// on Linux a write lock of the whole file on its open file description
// (F_OFD_SETLK), taken before a kCreate open truncates anything; on Windows
// its write access, which an open that denies writing to others does not
// get past. An open for writing that meets another stream's claim fails.
class CFileSystem {
 public:
  virtual ~CFileSystem() = default;
  // Null when the file cannot be opened in that mode (also when it is not a
  // regular file, or when another writer's claim holds it).
  virtual std::unique_ptr<CStream> OpenStream(const std::string& path, StreamMode mode) = 0;
  virtual std::unique_ptr<CSharedFile> OpenShared(const std::string& path) = 0;
  virtual bool Delete(const std::string& path) = 0;
  // The "nobody writes this file" test, made only where a repair is to be
  // written back: opens an existing file for update (kUpdate) only when it
  // is certain that no writer has it, and keeps every new writer out until
  // the stream is destroyed, so that the test and the write-back form one
  // step. Linux: a writer is a stream of this library (in any process, this
  // one included) that holds its claim; a program that writes without
  // taking locks goes unseen. Windows: any handle with write access, of any
  // program, fails the test, and no program gets write access while the
  // stream lives. Any doubt (the lock cannot be taken, the file cannot be
  // opened for writing) answers null. A repair on Linux also asks
  // OtherProcessWrites before it writes back.
  virtual std::unique_ptr<CStream> OpenForRepair(const std::string& path) = 0;
};

// Whether a process other than this one holds `path` open for writing,
// whether or not it takes the claim above: a program that writes the file
// without this library (another recorder, a copy in progress). Linux: a
// descriptor in /proc/<pid>/fd that names the same device and inode, with
// write access in its /proc/<pid>/fdinfo flags. It sees the processes this
// user may inspect (every process for root, the user's own otherwise);
// where /proc can't be read it sees none. Its cost is a look at every
// descriptor of those processes, so it is asked only where a repair is
// about to be written back. Windows: always false, the claim there already
// sees every program's write access.
bool OtherProcessWrites(const std::string& path);

// The operating system's file system. Lives for the whole process.
CFileSystem& DefaultFileSystem();

}  // namespace jq

#endif  // JQ_PLATFORM_FILE_H_
