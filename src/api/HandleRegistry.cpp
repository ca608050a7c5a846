#include "api/HandleRegistry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/Sync.h"

namespace jq {

// Map of this file: the slot and its state word; the registry (slots in
// chunks that never move, a first-in first-out list of free slots); the
// lookup; registering, calls and releasing.
//
// Safety rules:
// - Registering and releasing take the registry's lock; a call's lookup
//   takes none. A lookup reads a chunk pointer and then one slot's state
//   word. Chunks are made as handles are needed and never moved or freed,
//   so a lookup never reads freed memory, whatever registers or releases at
//   the same time.
// - A call enters by raising the count of calls in its slot's state word,
//   in the same compare-and-swap that checks the generation, the kind and
//   the live bit; it leaves by lowering it. A release clears the live bit
//   (no call enters after that) and waits for the count to reach 0 before
//   it hands the object back to be destroyed: no call ever finds its
//   object gone.
// - A freed slot gets the next generation before it goes on the free list,
//   so a handle released is refused for ever, as long as its slot is not
//   given out 2^g - 1 more times (g generation bits: 16 on a 32-bit target,
//   32 on a 64-bit one). Free slots are given out again oldest first, and
//   the registry grows while more than half its slots are in use, so
//   between two generations of one slot at least half the slots (256 at
//   least) are given out while the registry can still grow: on a 32-bit
//   target, with at most 32,768 handles alive, a released value comes back
//   after some 16.7 million new handles at the soonest; on a 64-bit one
//   never in practice.
// - Memory: 64 bytes a slot, fewer than four times as many slots as the
//   most handles alive at once (kFirstChunkSlots at least); churn alone
//   never grows it.

// The state word of a slot: the slot's generation in bits 32-63 (never 0),
// the live bit, the kind, and the count of calls in progress.
constexpr uint64_t kLiveBit = uint64_t{1} << 31;
constexpr uint64_t kWriterBit = uint64_t{1} << 30;
constexpr uint64_t kCallMask = kWriterBit - 1;
constexpr unsigned kGenerationShift = 32;

constexpr unsigned kGenerationBits = 8 * sizeof(HandleValue) - kHandleIndexBits;
constexpr uint64_t kMaxGeneration = (uint64_t{1} << kGenerationBits) - 1;
constexpr HandleValue kIndexMask = (HandleValue{1} << kHandleIndexBits) - 1;
static_assert(kGenerationBits <= 32, "the generation fits its bits of the state word");

// One handle's place. The state word leads a cache line of its own, so that
// calls on different handles from different threads do not share a line.
struct alignas(kHandleSlotBytes) HandleSlot {
  std::atomic<uint64_t> state{uint64_t{1} << kGenerationShift};
  // Written under the lock while the slot is free, before the live bit is
  // published; read by the calls that entered and by the release.
  void* object = nullptr;
  // The next free slot, while this one is free; guarded by the lock.
  HandleValue nextFree = 0;
};
static_assert(sizeof(HandleSlot) == kHandleSlotBytes, "a slot is one cache line");

namespace {

// Chunk 0 holds slots 0 to kFirstChunkSlots - 1; chunk c >= 1 holds slots
// 2^(c-1) * kFirstChunkSlots to 2^c * kFirstChunkSlots - 1, so the chunk of
// a slot follows from the bit width of its index.
constexpr unsigned kFirstChunkBits = 9;
constexpr size_t kFirstChunkSlots = size_t{1} << kFirstChunkBits;
constexpr size_t kChunkCount = kHandleIndexBits - kFirstChunkBits + 1;
constexpr HandleValue kNoSlot = ~HandleValue{0};

size_t ChunkSlots(size_t chunk) {
  return chunk == 0 ? kFirstChunkSlots : kFirstChunkSlots << (chunk - 1);
}

HandleValue ChunkFirstIndex(size_t chunk) {
  return chunk == 0 ? 0 : HandleValue{1} << (chunk - 1 + kFirstChunkBits);
}

unsigned BitWidth(HandleValue value) {
#if defined(__GNUC__)
  return value == 0 ? 0u : 64u - static_cast<unsigned>(__builtin_clzll(value));
#else
  unsigned width = 0;
  for (; value != 0; value >>= 1) ++width;
  return width;
#endif
}

struct Registry {
  Registry() {
    for (auto& chunk : chunks) chunk.store(nullptr, std::memory_order_relaxed);
  }

  CLock lock;
  // The lookups read these without the lock; each is set once.
  std::atomic<HandleSlot*> chunks[kChunkCount];
  // The storage of the chunks; guarded by `lock`, as every field below.
  std::unique_ptr<uint8_t[]> storage[kChunkCount];
  size_t chunkCount = 0;
  size_t slotCount = 0;
  size_t bytes = 0;
  size_t alive = 0;
  // First in, first out: a slot freed goes to the tail, a new handle takes
  // the head.
  HandleValue freeHead = kNoSlot;
  HandleValue freeTail = kNoSlot;
};

// Created on first use and never destroyed, so that a host releasing handles
// from its own static destructors still finds it.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// The slot of `handle`'s index; null when its chunk does not exist yet.
HandleSlot* FindSlot(Registry& registry, HandleValue handle) {
  const HandleValue index = handle & kIndexMask;
  const unsigned width = BitWidth(index);
  const size_t chunk = width <= kFirstChunkBits ? 0 : width - kFirstChunkBits;
  HandleSlot* slots = registry.chunks[chunk].load(std::memory_order_acquire);
  if (slots == nullptr) return nullptr;
  return slots + (index - ChunkFirstIndex(chunk));
}

// What a live slot's state word holds for `handle`, calls aside.
uint64_t LiveState(HandleValue handle, HandleKind kind) {
  const uint64_t generation = static_cast<uint64_t>(handle >> kHandleIndexBits);
  return (generation << kGenerationShift) | kLiveBit |
         (kind == HandleKind::kWriter ? kWriterBit : 0);
}

HandleSlot& SlotAt(Registry& registry, HandleValue index) { return *FindSlot(registry, index); }

void PushFree(Registry& registry, HandleValue index) {
  SlotAt(registry, index).nextFree = kNoSlot;
  if (registry.freeTail == kNoSlot) {
    registry.freeHead = index;
  } else {
    SlotAt(registry, registry.freeTail).nextFree = index;
  }
  registry.freeTail = index;
}

HandleValue PopFree(Registry& registry) {
  const HandleValue index = registry.freeHead;
  if (index == kNoSlot) return kNoSlot;
  registry.freeHead = SlotAt(registry, index).nextFree;
  if (registry.freeHead == kNoSlot) registry.freeTail = kNoSlot;
  return index;
}

// Adds the next chunk, its slots at the free list's tail. False when memory
// is exhausted or every chunk exists. REQUIRES the lock.
bool Grow(Registry& registry) {
  const size_t chunk = registry.chunkCount;
  if (chunk == kChunkCount) return false;
  const size_t count = ChunkSlots(chunk);
  const size_t bytes = count * sizeof(HandleSlot) + alignof(HandleSlot) - 1;
  std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[bytes]);
  if (!storage) return false;
  void* start = storage.get();
  size_t room = bytes;
  start = std::align(alignof(HandleSlot), count * sizeof(HandleSlot), start, room);
  auto* slots = static_cast<HandleSlot*>(start);
  for (size_t i = 0; i < count; ++i) new (&slots[i]) HandleSlot;
  registry.storage[chunk] = std::move(storage);
  registry.chunks[chunk].store(slots, std::memory_order_release);
  registry.chunkCount = chunk + 1;
  registry.slotCount += count;
  registry.bytes += bytes;
  const HandleValue first = ChunkFirstIndex(chunk);
  for (size_t i = 0; i < count; ++i) PushFree(registry, first + i);
  return true;
}

}  // namespace

HandleValue RegisterHandle(void* object, HandleKind kind) {
  if (object == nullptr) return 0;
  Registry& registry = TheRegistry();
  CScopedLock guard(registry.lock);
  if ((registry.alive + 1) * 2 > registry.slotCount) {
    // Past half full the registry grows; when it cannot, the free slots
    // that remain are used.
    if (!Grow(registry) && registry.freeHead == kNoSlot) return 0;
  }
  const HandleValue index = PopFree(registry);
  HandleSlot& slot = SlotAt(registry, index);
  const uint64_t generation = slot.state.load(std::memory_order_relaxed) >> kGenerationShift;
  slot.object = object;
  const HandleValue handle = (static_cast<HandleValue>(generation) << kHandleIndexBits) | index;
  slot.state.store(LiveState(handle, kind), std::memory_order_release);
  ++registry.alive;
  return handle;
}

void* UnregisterHandle(HandleValue handle, HandleKind kind) {
  if (handle == 0) return nullptr;
  Registry& registry = TheRegistry();
  HandleSlot* slot = FindSlot(registry, handle);
  if (slot == nullptr) return nullptr;
  const uint64_t live = LiveState(handle, kind);
  uint64_t state = slot->state.load(std::memory_order_relaxed);
  do {
    if ((state & ~kCallMask) != live) return nullptr;
  } while (!slot->state.compare_exchange_weak(state, state & ~kLiveBit, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
  // No call enters any more; the calls inside end on their own. The
  // acquire pairs with their leaving, so that all they did with the object
  // comes before its destruction.
  for (unsigned polls = 0; (slot->state.load(std::memory_order_acquire) & kCallMask) != 0;
       ++polls) {
    SleepMs(polls < 16 ? 0 : 1);
  }
  CScopedLock guard(registry.lock);
  void* object = slot->object;
  slot->object = nullptr;
  uint64_t generation = (live >> kGenerationShift) + 1;
  if (generation > kMaxGeneration) generation = 1;
  slot->state.store(generation << kGenerationShift, std::memory_order_release);
  PushFree(registry, handle & kIndexMask);
  --registry.alive;
  return object;
}

CHandleCall::CHandleCall(HandleValue handle, HandleKind kind) {
  if (handle == 0) return;
  HandleSlot* slot = FindSlot(TheRegistry(), handle);
  if (slot == nullptr) return;
  const uint64_t live = LiveState(handle, kind);
  uint64_t state = slot->state.load(std::memory_order_relaxed);
  do {
    // A full count (2^30 - 1 calls at once) cannot happen; refused, not
    // overflowed into the kind bit.
    if ((state & ~kCallMask) != live || (state & kCallMask) == kCallMask) return;
  } while (!slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed));
  slot_ = slot;
  object_ = slot->object;
}

CHandleCall::~CHandleCall() {
  if (slot_ != nullptr) slot_->state.fetch_sub(1, std::memory_order_release);
}

size_t HandleSlotCount() {
  Registry& registry = TheRegistry();
  CScopedLock guard(registry.lock);
  return registry.slotCount;
}

size_t HandleRegistryBytes() {
  Registry& registry = TheRegistry();
  CScopedLock guard(registry.lock);
  return sizeof(Registry) + registry.bytes;
}

}  // namespace jq
