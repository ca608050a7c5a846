// The shell of every exported function: the handle lookup and the barrier
// that keeps exceptions from crossing into the host.
#ifndef JQ_API_EXPORTGUARD_H_
#define JQ_API_EXPORTGUARD_H_

#include <cstdint>
#include <new>

#include "api/HandleRegistry.h"

namespace jq {

constexpr int32_t kBadHandle = -1;
// Answered when the library itself fails unexpectedly (memory exhausted in
// the middle of a call); the object stays usable.
constexpr int32_t kInternalFailure = -1;

template <typename Object, typename Handle, typename Call>
int32_t CallWithHandle(Handle handle, HandleKind kind, Call call) {
  if (!IsLiveHandle(handle, kind)) return kBadHandle;
  try {
    return call(*reinterpret_cast<Object*>(handle));
  } catch (...) {
    return kInternalFailure;
  }
}

// Creates an object and registers it as a live handle; null on failure.
template <typename Object, typename Handle>
Handle CreateHandle(HandleKind kind) {
  try {
    Object* object = new (std::nothrow) Object();
    if (object == nullptr) return nullptr;
    if (!RegisterHandle(object, kind)) {
      delete object;
      return nullptr;
    }
    return reinterpret_cast<Handle>(object);
  } catch (...) {
    return nullptr;
  }
}

// Unregisters the handle before its object is destroyed, so that no later
// call can reach the object.
template <typename Object, typename Handle>
int32_t ReleaseHandle(Handle handle, HandleKind kind) {
  if (!UnregisterHandle(handle, kind)) return kBadHandle;
  try {
    delete reinterpret_cast<Object*>(handle);
  } catch (...) {
  }
  return 0;
}

}  // namespace jq

#endif  // JQ_API_EXPORTGUARD_H_
