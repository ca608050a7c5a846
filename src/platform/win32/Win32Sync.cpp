#include <windows.h>

#include "platform/Sync.h"

namespace jq {

struct CLock::Impl {
  CRITICAL_SECTION section;
  Impl() { InitializeCriticalSection(&section); }
  ~Impl() { DeleteCriticalSection(&section); }
};

CLock::CLock() : impl_(new Impl) {}
CLock::~CLock() = default;
void CLock::Lock() { EnterCriticalSection(&impl_->section); }
void CLock::Unlock() { LeaveCriticalSection(&impl_->section); }

struct CEvent::Impl {
  // Installed once, possibly late (Ready()), while other threads may Set.
  HANDLE volatile handle;
  // TRUE makes the event manual-reset; FALSE creates it unset.
  Impl() : handle(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Impl() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

// An event the system could not create (handles exhausted) is tried again
// by Ready(). Until it exists, a wait sleeps instead of returning at once,
// so that no caller's loop spins a core.
CEvent::CEvent() : impl_(new Impl) {}
CEvent::~CEvent() = default;
bool CEvent::Ready() {
  if (impl_->handle != nullptr) return true;
  HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (fresh == nullptr) return false;
  if (InterlockedCompareExchangePointer(&impl_->handle, fresh, nullptr) != nullptr) {
    CloseHandle(fresh);
  }
  return true;
}
void CEvent::Set() {
  if (impl_->handle != nullptr) SetEvent(impl_->handle);
}
void CEvent::Reset() {
  if (impl_->handle != nullptr) ResetEvent(impl_->handle);
}
void CEvent::Wait() {
  if (impl_->handle == nullptr) {
    Sleep(1);
    return;
  }
  WaitForSingleObject(impl_->handle, INFINITE);
}
bool CEvent::WaitFor(uint32_t timeoutMs) {
  if (impl_->handle == nullptr) {
    Sleep(timeoutMs < 1 ? timeoutMs : 1);
    return false;
  }
  return WaitForSingleObject(impl_->handle, timeoutMs) == WAIT_OBJECT_0;
}

struct CThread::Impl {
  HANDLE handle = nullptr;
  Procedure procedure = nullptr;
  void* arg = nullptr;

  static DWORD WINAPI Run(LPVOID self) {
    auto* impl = static_cast<Impl*>(self);
    impl->procedure(impl->arg);
    return 0;
  }
};

CThread::CThread() : impl_(new Impl) {}
CThread::~CThread() { Join(); }

bool CThread::Start(Procedure procedure, void* arg) {
  if (impl_->handle != nullptr) return false;
  impl_->procedure = procedure;
  impl_->arg = arg;
  // Created suspended so that the handle is stored before the procedure can run and look at it
  // through Running.
  impl_->handle = CreateThread(nullptr, 0, &Impl::Run, impl_.get(), CREATE_SUSPENDED, nullptr);
  if (impl_->handle == nullptr) return false;
  ResumeThread(impl_->handle);
  return true;
}

void CThread::Join() {
  if (impl_->handle == nullptr) return;
  WaitForSingleObject(impl_->handle, INFINITE);
  CloseHandle(impl_->handle);
  impl_->handle = nullptr;
}

bool CThread::Running() const { return impl_->handle != nullptr; }

void SleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace jq
