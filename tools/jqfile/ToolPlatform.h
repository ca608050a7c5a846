// What the tool needs of the operating system, each a small function with a
// POSIX and a Windows body (ToolPlatform.cpp), so that the commands hold no
// system conditionals.
#ifndef JQFILE_TOOLPLATFORM_H_
#define JQFILE_TOOLPLATFORM_H_

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace jqfile {

// Pauses the calling thread.
void SleepMicros(uint32_t micros);

// Runs `body` on `threads` threads, one of them the calling thread, and
// returns when all have ended. A thread the system cannot start is left
// out; the calling thread always runs `body`.
void RunOnThreads(size_t threads, const std::function<void()>& body);

// Whether stderr is a terminal.
bool StderrIsTerminal();

// This process's id.
unsigned long ProcessId();

// `when` in UTC.
std::tm UtcTime(std::time_t when);

// Positions `file` at `offset` from its start (64-bit offsets); false when
// it cannot.
bool SeekFile(std::FILE* file, uint64_t offset);

// Removes a file; safe in a signal handler (no allocation).
void RemoveFileNow(const char* path);

// What a path names, and where on a POSIX system (device and inode; zero on
// Windows, where SameFile asks the file system instead).
struct FileId {
  bool exists = false;
  std::filesystem::file_type type = std::filesystem::file_type::none;
  uint64_t device = 0;
  uint64_t inode = 0;
};
FileId IdentifyFile(const std::string& path);
// Whether `a` and `b` (identified as `aId`, `bId`) are the same file.
bool SameFile(const std::string& a, const FileId& aId, const std::string& b, const FileId& bId);

// Makes way for renaming a file onto `target`: on Windows a rename does
// not replace an existing file, so `target` is removed first; on POSIX the
// rename replaces it in one step and nothing is done.
void ClearRenameTarget(const std::string& target);

// A handle held open for writing on an existing file (OpenWriteHold), or -1.
// On Linux it also takes a write lock on its open file description.
intptr_t OpenWriteHold(const std::string& path);
void CloseWriteHold(intptr_t hold);

// Child processes of this executable, started and killed (the demo's
// crashed recording). Not supported on Windows: StartSelf returns -1.
bool ChildProcessesSupported();
// Starts this executable (`argv0` where the system cannot tell its own
// path) with `args`; the child's id, or -1.
long StartSelf(const char* argv0, const std::vector<std::string>& args);
// Whether the child has ended (it is then reaped).
bool ChildEnded(long child);
// Kills the child, waits for it, and tells how it ended.
std::string KillChild(long child);

}  // namespace jqfile

#endif  // JQFILE_TOOLPLATFORM_H_
