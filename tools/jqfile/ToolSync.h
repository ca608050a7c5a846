// Locks and pauses for the tool. The lock is the system's own where the
// standard library has none (ToolPlatform.cpp).
#ifndef JQFILE_TOOLSYNC_H_
#define JQFILE_TOOLSYNC_H_

#include <memory>

#include "ToolPlatform.h"

namespace jqfile {

class CToolMutex {
 public:
  CToolMutex();
  ~CToolMutex();
  void lock();
  void unlock();
  CToolMutex(const CToolMutex&) = delete;
  CToolMutex& operator=(const CToolMutex&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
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

}  // namespace jqfile

#endif  // JQFILE_TOOLSYNC_H_
