// The set of live handles with their kind. Every exported function that takes
// a handle looks it up here before it touches the object behind it, so a
// null, released, foreign or wrong-kind handle is refused without being
// dereferenced.
#ifndef JQ_API_HANDLEREGISTRY_H_
#define JQ_API_HANDLEREGISTRY_H_

namespace jq {

enum class HandleKind { kReader, kWriter };

// False when the registry could not take the handle (out of memory).
bool RegisterHandle(const void* object, HandleKind kind);
// Removes the handle; false when it was not live with that kind.
bool UnregisterHandle(const void* object, HandleKind kind);
bool IsLiveHandle(const void* object, HandleKind kind);

}  // namespace jq

#endif  // JQ_API_HANDLEREGISTRY_H_
