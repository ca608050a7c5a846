// Page-aligned heap memory. Large I/O buffers start on a page boundary: a
// copy into a block that starts 16 bytes past one (where malloc places large
// blocks) runs several times slower.
#ifndef JQ_PLATFORM_ALIGNEDBUFFER_H_
#define JQ_PLATFORM_ALIGNEDBUFFER_H_

#include <cstddef>
#include <cstdint>

namespace jq {

constexpr size_t kPageSize = 4096;

// Returns page-aligned memory of `size` bytes, or null; zero-filled unless
// `zeroFill` is false (then its content is unspecified).
void* AllocatePageAligned(size_t size, bool zeroFill = true);
void FreePageAligned(void* block);
// Gives every page of the `size` bytes at `block` (page-aligned) its memory
// now, writable, so that no later write into them waits for a page fault:
// fresh memory can cost as much to fault in as to fill (a virtual machine
// whose host took back free memory fills it page by page). The content
// becomes unspecified. False when the system has not the memory for them
// (the block stays allocated and usable).
bool PopulatePages(void* block, size_t size);
// PopulatePages that never changes a byte, so that it may run on one
// thread while others write into the block. False when the system has no
// such request (then nothing is done) or not the memory.
bool PopulatePagesInPlace(void* block, size_t size);

// An owned, page-aligned byte array of fixed size, zero-filled unless asked
// otherwise.
class CAlignedBuffer {
 public:
  CAlignedBuffer() = default;
  ~CAlignedBuffer() { FreePageAligned(data_); }
  CAlignedBuffer(const CAlignedBuffer&) = delete;
  CAlignedBuffer& operator=(const CAlignedBuffer&) = delete;

  // Replaces the buffer by a fresh one of `size` bytes; the old content is
  // not kept. False (and no buffer) when the allocation fails. A buffer that
  // is always written before it is read need not be zero-filled.
  bool Reset(size_t size, bool zeroFill = true) {
    Release();
    data_ = static_cast<uint8_t*>(AllocatePageAligned(size, zeroFill));
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
  // PopulatePages on the whole buffer; false without a buffer.
  bool Populate() { return data_ != nullptr && PopulatePages(data_, size_); }
  void Release() {
    FreePageAligned(data_);
    data_ = nullptr;
    size_ = 0;
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace jq

#endif  // JQ_PLATFORM_ALIGNEDBUFFER_H_
