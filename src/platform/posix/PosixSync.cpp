/*
 * Builds the lock, event and thread on the standard library. An event is a flag guarded by a
 * mutex: it is changed and tested only under that lock, so a Set can't slip in between a waiter's
 * test and its sleep. A thread counts as running from Start until Join, even once its procedure
 * has returned.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Sync.h"

namespace jq {

struct CLock::Impl {
  std::mutex mutex;
};

CLock::CLock() : impl_(new Impl) {}
CLock::~CLock() = default;
void CLock::Lock() { impl_->mutex.lock(); }
void CLock::Unlock() { impl_->mutex.unlock(); }

struct CEvent::Impl {
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;
};

CEvent::CEvent() : impl_(new Impl) {}
CEvent::~CEvent() = default;
bool CEvent::Ready() { return true; }

void CEvent::Set() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->signalled = true;
  impl_->changed.notify_all();
}

void CEvent::Reset() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->signalled = false;
}

void CEvent::Wait() {
  std::unique_lock<std::mutex> guard(impl_->mutex);
  // The flag is tested before sleeping and after each wake-up, so spurious wake-ups don't end the
  // wait.
  impl_->changed.wait(guard, [this] { return impl_->signalled; });
}

bool CEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(impl_->mutex);
  return impl_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [this] { return impl_->signalled; });
}

struct CThread::Impl {
  std::thread thread;
};

CThread::CThread() : impl_(new Impl) {}
CThread::~CThread() { Join(); }

bool CThread::Start(Procedure procedure, void* arg) {
  // A finished thread needs Join first too: assigning over a joinable std::thread terminates the
  // program.
  if (impl_->thread.joinable()) return false;
  try {
    impl_->thread = std::thread(procedure, arg);
  } catch (...) {
    return false;
  }
  return true;
}

void CThread::Join() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool CThread::Running() const { return impl_->thread.joinable(); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace jq
