#include "api/HandleRegistry.h"

#include <unordered_map>

#include "platform/Sync.h"

namespace jq {
namespace {

struct Registry {
  CLock lock;
  std::unordered_map<const void*, HandleKind> live;
};

// Created on first use and never destroyed, so that a host releasing handles
// from its own static destructors still finds it.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

bool RegisterHandle(const void* object, HandleKind kind) {
  Registry& registry = TheRegistry();
  CScopedLock guard(registry.lock);
  try {
    registry.live[object] = kind;
  } catch (...) {
    return false;
  }
  return true;
}

bool UnregisterHandle(const void* object, HandleKind kind) {
  if (object == nullptr) return false;
  Registry& registry = TheRegistry();
  CScopedLock guard(registry.lock);
  auto it = registry.live.find(object);
  if (it == registry.live.end() || it->second != kind) return false;
  registry.live.erase(it);
  return true;
}

bool IsLiveHandle(const void* object, HandleKind kind) {
  if (object == nullptr) return false;
  Registry& registry = TheRegistry();
  CScopedLock guard(registry.lock);
  auto it = registry.live.find(object);
  return it != registry.live.end() && it->second == kind;
}

}  // namespace jq
