// Locks, pauses and threads for the tool. The 32-bit Windows toolchain's
// standard library (win32 thread model) has no std::mutex or std::thread,
// so Windows uses the system's own.
#ifndef JQFILE_TOOLSYNC_H_
#define JQFILE_TOOLSYNC_H_

#include <cstdint>
#include <functional>

#if defined(_WIN32)
#include <windows.h>
#else
#include <mutex>
#endif

namespace jqfile {

class CToolMutex {
 public:
#if defined(_WIN32)
  CToolMutex() { InitializeCriticalSection(&section_); }
  ~CToolMutex() { DeleteCriticalSection(&section_); }
  void lock() { EnterCriticalSection(&section_); }
  void unlock() { LeaveCriticalSection(&section_); }
#else
  CToolMutex() = default;
  ~CToolMutex() = default;
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
#endif
  CToolMutex(const CToolMutex&) = delete;
  CToolMutex& operator=(const CToolMutex&) = delete;

 private:
#if defined(_WIN32)
  CRITICAL_SECTION section_;
#else
  std::mutex mutex_;
#endif
};

class CToolLock {
 public:
  explicit CToolLock(CToolMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~CToolLock() { mutex_.unlock(); }
  CToolLock(const CToolLock&) = delete;
  CToolLock& operator=(const CToolLock&) = delete;

 private:
  CToolMutex& mutex_;
};

// Pauses the calling thread.
void SleepMicros(uint32_t micros);

}  // namespace jqfile

#endif  // JQFILE_TOOLSYNC_H_
