// Threads, locks and events. The POSIX build implements them with the C++
// standard library; the Win32 build with critical sections, events and
// CreateThread (the 32-bit MinGW runtime has no std::thread or std::mutex).
// Nothing above this layer uses the standard threading types directly.
#ifndef JQ_PLATFORM_SYNC_H_
#define JQ_PLATFORM_SYNC_H_

#include <cstdint>
#include <memory>

namespace jq {

// A non-recursive mutual-exclusion lock.
class CLock {
 public:
  CLock();
  ~CLock();
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

  void Lock();
  void Unlock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class CScopedLock {
 public:
  explicit CScopedLock(CLock& lock) : lock_(lock) { lock_.Lock(); }
  ~CScopedLock() { lock_.Unlock(); }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;

 private:
  CLock& lock_;
};

// A manual-reset event: once set it stays set, releasing every waiter, until
// it is reset.
class CEvent {
 public:
  CEvent();
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // Whether the event exists. Creating one can fail on some systems (handles
  // exhausted); this tries again. A thread that is to wait on events must
  // not be started while one is missing: until it exists, Wait and WaitFor
  // return after a short sleep (WaitFor with false) and Set does nothing.
  bool Ready();
  void Set();
  void Reset();
  // Waits until the event is set.
  void Wait();
  // Waits at most `timeoutMs`; true when the event is set.
  bool WaitFor(uint32_t timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One joinable thread. The destructor joins a thread that is still running.
class CThread {
 public:
  using Procedure = void (*)(void* arg);

  CThread();
  ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts `procedure(arg)` on a new thread; false when it cannot be created.
  bool Start(Procedure procedure, void* arg);
  // Waits for the thread to end. Does nothing when none was started.
  void Join();
  bool Running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

void SleepMs(uint32_t ms);

}  // namespace jq

#endif  // JQ_PLATFORM_SYNC_H_
