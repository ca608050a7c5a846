/*
 * Gives each system service two bodies, one for Windows and one for POSIX, behind the same
 * signatures, so callers need no conditionals. Most of these functions keep no state; what must
 * last travels as a value the caller holds. A hold from OpenWriteHold goes back to CloseWriteHold,
 * and an id from StartSelf goes to ChildEnded or KillChild, whichever reaps the child first.
 * Failures come back as false, -1 or an empty FileId in the file and child functions.
 */
#include "ToolPlatform.h"

#include <chrono>
#include <system_error>

#include "ToolSync.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <thread>
#endif

namespace fs = std::filesystem;

namespace jqfile {

#if defined(_WIN32)

// The 32-bit Windows toolchain's standard library (win32 thread model) has
// no std::mutex or std::thread: Windows uses the system's own.
struct CToolMutex::Impl {
  CRITICAL_SECTION section;
};

// The section must be initialized before its first use and must stay at one address, which the
// heap-allocated Impl gives it.
CToolMutex::CToolMutex() : impl_(new Impl) { InitializeCriticalSection(&impl_->section); }
// Runs before impl_ is destroyed, so the section is deleted while its memory still exists.
CToolMutex::~CToolMutex() { DeleteCriticalSection(&impl_->section); }
void CToolMutex::lock() { EnterCriticalSection(&impl_->section); }
void CToolMutex::unlock() { LeaveCriticalSection(&impl_->section); }

// Sleep counts milliseconds. Less than 1000 microseconds becomes 1, because Sleep(0) would not
// pause at all; 2500 becomes 2.
void SleepMicros(uint32_t micros) { Sleep(micros < 1000 ? 1 : micros / 1000); }

namespace {
unsigned __stdcall RunBody(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return 0;
}
}  // namespace

void RunOnThreads(size_t threads, const std::function<void()>& body) {
  std::vector<HANDLE> started;
  // The threads share the caller's function object by pointer instead of copying it. That holds
  // because this function waits for each started thread before it returns.
  void* argument = const_cast<std::function<void()>*>(&body);
  // Counting starts at 1 because the calling thread is one of them: 4 starts three more, 0 or 1
  // starts none.
  for (size_t t = 1; t < threads; ++t) {
    auto handle =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &RunBody, argument, 0, nullptr));
    if (handle != nullptr) started.push_back(handle);
  }
  body();
  for (HANDLE handle : started) {
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
  }
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

unsigned long ProcessId() { return static_cast<unsigned long>(_getpid()); }

std::tm UtcTime(std::time_t when) {
  std::tm utc{};
  gmtime_s(&utc, &when);
  return utc;
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
}

void RemoveFileNow(const char* path) { std::remove(path); }

FileId IdentifyFile(const std::string& path) {
  FileId id;
  if (path.empty()) return id;
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  id.exists = !error && fs::exists(status);
  id.type = status.type();
  return id;
}

bool SameFile(const std::string& a, const FileId& aId, const std::string& b, const FileId& bId) {
  if (!aId.exists || !bId.exists) return false;
  std::error_code error;
  return fs::equivalent(a, b, error);
}

void ClearRenameTarget(const std::string& target) {
  std::error_code error;
  fs::remove(target, error);
}

intptr_t OpenWriteHold(const std::string& path) {
  // OPEN_EXISTING never creates the file, and the share flags let others go on reading, writing,
  // renaming or deleting it during the hold.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(handle);
}

void CloseWriteHold(intptr_t hold) {
  if (hold != -1) CloseHandle(reinterpret_cast<HANDLE>(hold));
}

bool ChildProcessesSupported() { return false; }
long StartSelf(const char*, const std::vector<std::string>&) { return -1; }
bool ChildEnded(long) { return true; }
std::string KillChild(long) { return "not started"; }

#else  // POSIX

struct CToolMutex::Impl {
  std::mutex mutex;
};

CToolMutex::CToolMutex() : impl_(new Impl) {}
// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
CToolMutex::~CToolMutex() = default;
void CToolMutex::lock() { impl_->mutex.lock(); }
void CToolMutex::unlock() { impl_->mutex.unlock(); }

void SleepMicros(uint32_t micros) {
  std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

void RunOnThreads(size_t threads, const std::function<void()>& body) {
  std::vector<std::thread> started;
  for (size_t t = 1; t < threads; ++t) started.emplace_back(body);
  body();
  for (std::thread& thread : started) thread.join();
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

std::tm UtcTime(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  return utc;
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

void RemoveFileNow(const char* path) { ::unlink(path); }

FileId IdentifyFile(const std::string& path) {
  FileId id;
  if (path.empty()) return id;
  struct stat info;
  // stat follows symbolic links, so a link and its target get the same device and inode and
  // SameFile matches them.
  if (::stat(path.c_str(), &info) != 0) return id;
  id.exists = true;
  id.device = static_cast<uint64_t>(info.st_dev);
  id.inode = static_cast<uint64_t>(info.st_ino);
  id.type = S_ISREG(info.st_mode)    ? fs::file_type::regular
            : S_ISDIR(info.st_mode)  ? fs::file_type::directory
            : S_ISFIFO(info.st_mode) ? fs::file_type::fifo
            : S_ISSOCK(info.st_mode) ? fs::file_type::socket
            : S_ISCHR(info.st_mode)  ? fs::file_type::character
            : S_ISBLK(info.st_mode)  ? fs::file_type::block
                                     : fs::file_type::unknown;
  return id;
}

bool SameFile(const std::string&, const FileId& aId, const std::string&, const FileId& bId) {
  if (!aId.exists || !bId.exists) return false;
  // An inode number is unique only within its device, so both must agree.
  return aId.device == bId.device && aId.inode == bId.inode;
}

void ClearRenameTarget(const std::string&) {}

intptr_t OpenWriteHold(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no reader, and O_CLOEXEC keeps the
  // hold from passing to a program started by StartSelf.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
#if defined(F_OFD_SETLK)
  // Cleared as a whole because the F_OFD commands require l_pid to be 0.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file
  ::fcntl(fd, F_OFD_SETLK, &lock);
#endif
  return fd;
}

void CloseWriteHold(intptr_t hold) {
  if (hold != -1) ::close(static_cast<int>(hold));
}

bool ChildProcessesSupported() { return true; }

long StartSelf(const char* argv0, const std::vector<std::string>& args) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  // execv does not search PATH, so argv0 serves as a fallback only if it is a usable path.
  std::string program = error ? std::string(argv0) : self.string();
  // Built before the fork: the child only calls exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time. The parent still gets an id, and the failed start shows later as
    // exit code 127.
    _exit(127);
  }
  return static_cast<long>(child);
}

bool ChildEnded(long child) {
  int status = 0;
  // WNOHANG returns 0 while the child runs. A match reaps it, so true is reported once and the id
  // must not be used afterwards.
  return waitpid(static_cast<pid_t>(child), &status, WNOHANG) == static_cast<pid_t>(child);
}

std::string KillChild(long child) {
  kill(static_cast<pid_t>(child), SIGKILL);
  int status = 0;
  // Blocks until the child is gone. If it had ended earlier without being reaped, this still
  // yields its own exit status.
  waitpid(static_cast<pid_t>(child), &status, 0);
  return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                             : "ended with " + std::to_string(WEXITSTATUS(status));
}

#endif

}  // namespace jqfile
