#include "api/HandleRegistry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "platform/Sync.h"

namespace jq {
namespace {

// The live handles, in an open-addressing table of atomic words: a word holds
// the object's address with its kind in bit 0 (objects from the heap are at
// least 8-aligned), 0 marks a word never used and 1 one whose handle was
// released.
//
// Safety rule: registering and releasing take the registry's lock, the check
// of every other call takes none. The check never dereferences the handle and
// reads only tables that are never freed (a table outgrown is kept, not
// released), so it stays memory-safe whatever another thread registers or
// releases at the same time. Releasing a handle while another thread is
// still inside a call on it remains the host's error: a check that runs at
// the same time as the release may answer either way, and the call it lets
// through may find the object gone.
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kReleased = 1;

struct Table {
  explicit Table(size_t size) : mask(size - 1), words(new std::atomic<uintptr_t>[size]) {
    for (size_t i = 0; i < size; ++i) words[i].store(kEmpty, std::memory_order_relaxed);
  }
  size_t mask;  // size - 1, the size a power of two
  std::unique_ptr<std::atomic<uintptr_t>[]> words;
};

struct Registry {
  CLock lock;
  std::atomic<Table*> current{nullptr};
  // Every table ever made, the current one last; guarded by `lock`.
  std::vector<std::unique_ptr<Table>> tables;
  size_t used = 0;  // words not empty in the current table; guarded by `lock`
};

constexpr size_t kFirstTableSize = 64;

// A live object's address leaves bits 0-2 clear; any other is no handle.
bool Aligned(const void* object) { return (reinterpret_cast<uintptr_t>(object) & 7u) == 0; }

uintptr_t WordFor(const void* object, HandleKind kind) {
  return reinterpret_cast<uintptr_t>(object) | (kind == HandleKind::kWriter ? 1u : 0u);
}

size_t Slot(uintptr_t word, size_t mask) {
  const uint64_t h = static_cast<uint64_t>(word >> 3) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & mask;
}

// Created on first use and never destroyed, so that a host releasing handles
// from its own static destructors still finds it.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Places `word` in `table`, reusing a released word on its road; REQUIRES
// the lock and a free word in the table. True when it took an empty word.
bool Place(Table& table, uintptr_t word) {
  for (size_t i = Slot(word, table.mask);; i = (i + 1) & table.mask) {
    const uintptr_t seen = table.words[i].load(std::memory_order_relaxed);
    if (seen == kEmpty || seen == kReleased) {
      table.words[i].store(word, std::memory_order_release);
      return seen == kEmpty;
    }
  }
}

// Makes sure one more word fits with the table at most half full, moving the
// live handles to a table twice the size when needed. REQUIRES the lock.
bool MakeRoom(Registry& registry) {
  Table* table = registry.current.load(std::memory_order_relaxed);
  const size_t size = table == nullptr ? 0 : table->mask + 1;
  if (table != nullptr && (registry.used + 1) * 2 <= size) return true;
  size_t live = 0;
  if (table != nullptr) {
    for (size_t i = 0; i < size; ++i) {
      const uintptr_t word = table->words[i].load(std::memory_order_relaxed);
      if (word != kEmpty && word != kReleased) ++live;
    }
  }
  size_t grown = kFirstTableSize;
  while ((live + 1) * 4 > grown) grown *= 2;
  std::unique_ptr<Table> fresh(new (std::nothrow) Table(grown));
  if (!fresh || !fresh->words) return false;
  registry.tables.reserve(registry.tables.size() + 1);
  if (table != nullptr) {
    for (size_t i = 0; i < size; ++i) {
      const uintptr_t word = table->words[i].load(std::memory_order_relaxed);
      if (word != kEmpty && word != kReleased) Place(*fresh, word);
    }
  }
  registry.used = live;
  registry.current.store(fresh.get(), std::memory_order_release);
  registry.tables.push_back(std::move(fresh));
  return true;
}

}  // namespace

bool RegisterHandle(const void* object, HandleKind kind) {
  if (object == nullptr || !Aligned(object)) return false;
  Registry& registry = TheRegistry();
  CScopedLock guard(registry.lock);
  try {
    if (!MakeRoom(registry)) return false;
  } catch (...) {
    return false;
  }
  if (Place(*registry.current.load(std::memory_order_relaxed), WordFor(object, kind))) {
    ++registry.used;
  }
  return true;
}

bool UnregisterHandle(const void* object, HandleKind kind) {
  if (object == nullptr || !Aligned(object)) return false;
  Registry& registry = TheRegistry();
  CScopedLock guard(registry.lock);
  Table* table = registry.current.load(std::memory_order_relaxed);
  if (table == nullptr) return false;
  const uintptr_t word = WordFor(object, kind);
  for (size_t i = Slot(word, table->mask), probes = 0; probes <= table->mask;
       i = (i + 1) & table->mask, ++probes) {
    const uintptr_t seen = table->words[i].load(std::memory_order_relaxed);
    if (seen == kEmpty) return false;
    if (seen == word) {
      table->words[i].store(kReleased, std::memory_order_release);
      return true;
    }
  }
  return false;
}

bool IsLiveHandle(const void* object, HandleKind kind) {
  if (object == nullptr || !Aligned(object)) return false;
  const Table* table = TheRegistry().current.load(std::memory_order_acquire);
  if (table == nullptr) return false;
  const uintptr_t word = WordFor(object, kind);
  for (size_t i = Slot(word, table->mask), probes = 0; probes <= table->mask;
       i = (i + 1) & table->mask, ++probes) {
    const uintptr_t seen = table->words[i].load(std::memory_order_acquire);
    if (seen == word) return true;
    if (seen == kEmpty) return false;
  }
  return false;
}

}  // namespace jq
