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
