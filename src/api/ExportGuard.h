// The shell of every exported function: the handle lookup and the barrier
// that keeps exceptions from crossing into the host.
#ifndef JQ_API_EXPORTGUARD_H_
#define JQ_API_EXPORTGUARD_H_

#include <cstdint>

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

}  // namespace jq

#endif  // JQ_API_EXPORTGUARD_H_
