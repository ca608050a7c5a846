// Looks for other processes that hold a file open for writing, through what
// Linux shows of every process in /proc: its descriptors as links in
// /proc/<pid>/fd, and each descriptor's open flags in /proc/<pid>/fdinfo.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/File.h"

namespace jq {
namespace {

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// The access mode in a descriptor's fdinfo ("flags:\t0100002", octal)
// allows writing. False when the text can't be read (the process ended).
bool OpenForWriting(int fdinfoDir, const char* fd) {
  const int info = ::openat(fdinfoDir, fd, O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  char text[512];
  const ssize_t got = ::read(info, text, sizeof text - 1);
  ::close(info);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* flags = std::strstr(text, "flags:");
  if (flags == nullptr) return false;
  const unsigned long mode = std::strtoul(flags + 6, nullptr, 8) & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR;
}

// One process: a descriptor on the file's device and inode, opened for
// writing. A process this user may not inspect shows no descriptors.
bool ProcessWrites(int procDir, const char* pid, const struct stat& target) {
  const std::string fdPath = std::string(pid) + "/fd";
  const std::string fdinfoPath = std::string(pid) + "/fdinfo";
  const int fdDir = ::openat(procDir, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdDir < 0) return false;
  DIR* fds = ::fdopendir(fdDir);
  if (fds == nullptr) {
    ::close(fdDir);
    return false;
  }
  bool writes = false;
  int fdinfoDir = -1;
  while (!writes) {
    const struct dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    if (!IsNumber(entry->d_name)) continue;
    // The link leads to the open file itself, renamed or deleted or not.
    struct stat st;
    if (::fstatat(fdDir, entry->d_name, &st, 0) != 0) continue;
    if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
    if (fdinfoDir < 0) {
      fdinfoDir = ::openat(procDir, fdinfoPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fdinfoDir < 0) break;
    }
    writes = OpenForWriting(fdinfoDir, entry->d_name);
  }
  if (fdinfoDir >= 0) ::close(fdinfoDir);
  ::closedir(fds);
  return writes;
}

}  // namespace

bool OtherProcessWrites(const std::string& path) {
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const int procDir = ::dirfd(proc);
  // This process's own writers take the claim, and the repair's own
  // descriptor is one of them.
  const std::string self = std::to_string(static_cast<long>(::getpid()));
  bool writes = false;
  while (!writes) {
    const struct dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (!IsNumber(entry->d_name) || self == entry->d_name) continue;
    writes = ProcessWrites(procDir, entry->d_name, target);
  }
  ::closedir(proc);
  return writes;
}

}  // namespace jq
