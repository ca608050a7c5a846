// The shell of every exported function: the handle lookup, which keeps the
// object alive for the call, and the barrier that keeps exceptions from
// crossing into the host.
#ifndef JQ_API_EXPORTGUARD_H_
#define JQ_API_EXPORTGUARD_H_

#include <cstdint>
#include <new>

#include "api/HandleRegistry.h"
#include "core/Results.h"

namespace jq {

// Handles are numbers that travel in the host's pointer types.
template <typename Handle>
HandleValue ValueOf(Handle handle) {
  return reinterpret_cast<HandleValue>(handle);
}

template <typename Object, typename Handle, typename Call>
int32_t CallWithHandle(Handle handle, HandleKind kind, Call call) {
  CHandleCall entered(ValueOf(handle), kind);
  if (entered.object() == nullptr) return kBadHandle;
  try {
    return call(*static_cast<Object*>(entered.object()));
  } catch (...) {
    return kInternalFailure;
  }
}

// Creates an object and registers it; its handle, null on failure.
template <typename Object, typename Handle>
Handle CreateHandle(HandleKind kind) {
  try {
    Object* object = new (std::nothrow) Object();
    if (object == nullptr) return nullptr;
    const HandleValue handle = RegisterHandle(object, kind);
    if (handle == 0) {
      delete object;
      return nullptr;
    }
    return reinterpret_cast<Handle>(handle);
  } catch (...) {
    return nullptr;
  }
}

// Ends the handle, so that no later call reaches the object, waits for the
// calls still inside on it (other threads'), and destroys the object on the
// releasing thread.
template <typename Object, typename Handle>
int32_t ReleaseHandle(Handle handle, HandleKind kind) {
  void* object = UnregisterHandle(ValueOf(handle), kind);
  if (object == nullptr) return kBadHandle;
  try {
    delete static_cast<Object*>(object);
  } catch (...) {
  }
  return kOk;
}

}  // namespace jq

#endif  // JQ_API_EXPORTGUARD_H_
