// The handles given to the host, with the objects behind them. A handle is
// a number, not the object's address: an index into the registry's slots
// and that slot's generation, in one pointer-sized word. Every exported
// function that takes a handle looks it up here before it touches the
// object, so a null, released, foreign or wrong-kind handle is refused
// without being dereferenced, and a call that was let in keeps the object
// alive until it ends.
#ifndef JQ_API_HANDLEREGISTRY_H_
#define JQ_API_HANDLEREGISTRY_H_

#include <cstddef>
#include <cstdint>

namespace jq {

enum class HandleKind { kReader, kWriter };

// The value handed to the host; 0 is never a handle.
using HandleValue = uintptr_t;

// Bits of a handle that give its slot; the bits above give the slot's
// generation. On a 32-bit target 16 and 16: at most 65,536 handles alive
// at once, and a slot's generation comes back after 65,535 releases of it.
// On a 64-bit target 32 and 32.
constexpr unsigned kHandleIndexBits = sizeof(HandleValue) == 4 ? 16 : 32;

// A new handle for `object`, which the caller keeps owning; 0 when no handle
// can be made (memory exhausted, or every slot taken).
HandleValue RegisterHandle(void* object, HandleKind kind);

// Ends `handle`: from now on every lookup of it fails; then waits until the
// calls already inside on it have ended, frees its slot for reuse under a
// new generation and returns the object, which the caller destroys. Null
// when `handle` was not a live handle of `kind` (also when another release
// of it came first). REQUIRES: not called from inside a call on `handle`.
void* UnregisterHandle(HandleValue handle, HandleKind kind);

struct HandleSlot;

// One call on a handle, from the lookup to the end of the scope: while it
// lasts the object stays alive (a release waits for it) and its handle is
// not reused.
class CHandleCall {
 public:
  CHandleCall(HandleValue handle, HandleKind kind);
  ~CHandleCall();
  CHandleCall(const CHandleCall&) = delete;
  CHandleCall& operator=(const CHandleCall&) = delete;

  // The object behind the handle; null when the handle was refused.
  void* object() const { return object_; }

 private:
  HandleSlot* slot_ = nullptr;
  void* object_ = nullptr;
};

// Inspection, for tests: the registry's slots (each of kHandleSlotBytes)
// and all the memory it holds.
constexpr size_t kHandleSlotBytes = 64;
size_t HandleSlotCount();
size_t HandleRegistryBytes();
// The slot a handle designates.
inline size_t HandleSlotIndex(HandleValue handle) {
  return static_cast<size_t>(handle & ((HandleValue{1} << kHandleIndexBits) - 1));
}

}  // namespace jq

#endif  // JQ_API_HANDLEREGISTRY_H_
