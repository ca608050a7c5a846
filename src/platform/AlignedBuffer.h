// Page-aligned heap memory. Large I/O buffers start on a page boundary: a
// copy into a block that starts 16 bytes past one (where malloc places large
// blocks) runs several times slower.
#ifndef JQ_PLATFORM_ALIGNEDBUFFER_H_
#define JQ_PLATFORM_ALIGNEDBUFFER_H_

#include <cstddef>
#include <cstdint>

namespace jq {

constexpr size_t kPageSize = 4096;

// Returns zero-filled page-aligned memory of `size` bytes, or null.
void* AllocatePageAligned(size_t size);
void FreePageAligned(void* block);

// An owned, page-aligned, zero-filled byte array of fixed size.
class CAlignedBuffer {
 public:
  CAlignedBuffer() = default;
  ~CAlignedBuffer() { FreePageAligned(data_); }
  CAlignedBuffer(const CAlignedBuffer&) = delete;
  CAlignedBuffer& operator=(const CAlignedBuffer&) = delete;

  // Replaces the buffer by a fresh one of `size` bytes; the old content is
  // not kept. False (and no buffer) when the allocation fails.
  bool Reset(size_t size) {
    Release();
    data_ = static_cast<uint8_t*>(AllocatePageAligned(size));
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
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
