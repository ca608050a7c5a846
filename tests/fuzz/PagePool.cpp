// Page-aligned blocks for the fuzz targets, which create a writer or a
// reader with every input: linked with --wrap, this stands in for the
// library's AllocatePageAligned and FreePageAligned and keeps freed blocks
// for the next allocation of the same size. Under the address sanitizer a
// block of half a megabyte (a frame cache) is otherwise a mapping of its
// own with every input, and its fresh pages and their shadow cost more than
// the rest of the input.
//
// The sanitizer still sees every misuse it saw before, bar one: a block in
// the pool is poisoned (a use after free is reported), and so are the
// bytes past the end of every block handed out (an overflow is reported); a
// use after free of a block that was handed out again is not seen, as with
// any allocation after its quarantine.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kPage = 4096;
// Poisoned bytes after the usable size of every block.
constexpr size_t kRedzone = kPage;
// Blocks kept per size; more are given back.
constexpr size_t kKeptPerSize = 4;

struct Pool {
  std::mutex lock;
  std::map<size_t, std::vector<void*>> freeBlocks;  // by usable size
  std::map<void*, size_t> sizes;                    // blocks handed out
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: threads may free late
  return *pool;
}

}  // namespace

// The wrapped names are those of jq::AllocatePageAligned(size_t, bool) and
// jq::FreePageAligned(void*).
extern "C" {

void* __wrap__ZN2jq19AllocatePageAlignedEmb(size_t size, bool zeroFill) {
  Pool& pool = ThePool();
  void* block = nullptr;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    auto it = pool.freeBlocks.find(size);
    if (it != pool.freeBlocks.end() && !it->second.empty()) {
      block = it->second.back();
      it->second.pop_back();
    }
  }
  if (block == nullptr && posix_memalign(&block, kPage, size + kRedzone) != 0) return nullptr;
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + size, kRedzone);
  if (zeroFill) std::memset(block, 0, size);
  std::lock_guard<std::mutex> hold(pool.lock);
  pool.sizes[block] = size;
  return block;
}

void __wrap__ZN2jq15FreePageAlignedEPv(void* block) {
  if (block == nullptr) return;
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> hold(pool.lock);
  auto it = pool.sizes.find(block);
  if (it == pool.sizes.end()) std::abort();  // not a block of the pool: a bad free
  const size_t size = it->second;
  pool.sizes.erase(it);
  std::vector<void*>& kept = pool.freeBlocks[size];
  if (kept.size() < kKeptPerSize) {
    ASAN_POISON_MEMORY_REGION(block, size + kRedzone);
    kept.push_back(block);
    return;
  }
  hold.unlock();
  ASAN_UNPOISON_MEMORY_REGION(block, size + kRedzone);
  std::free(block);
}

}  // extern "C"
