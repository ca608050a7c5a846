// What the fuzz targets share: a control block read from the front of the
// input, a per-input folder, and a check of every frame a reader delivers.
#ifndef JQ_TESTS_FUZZ_FUZZINPUT_H_
#define JQ_TESTS_FUZZ_FUZZINPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "JQReadWriterSDK.h"

namespace jq::fuzz {

// Reads the control fields at the front of an input; a short input reads
// as zeros.
class CControl {
 public:
  CControl(const uint8_t* data, size_t size, size_t controlSize)
      : data_(data),
        size_(size < controlSize ? size : controlSize),
        body_(data + size_),
        bodySize_(size - size_) {}

  // The input after the control block: the file bytes.
  const uint8_t* body() const { return body_; }
  size_t bodySize() const { return bodySize_; }

  uint8_t U8(size_t at) const { return at < size_ ? data_[at] : 0; }
  uint16_t U16(size_t at) const { return static_cast<uint16_t>(U8(at) | (U8(at + 1) << 8)); }
  uint32_t U32(size_t at) const {
    return static_cast<uint32_t>(U16(at)) | (static_cast<uint32_t>(U16(at + 2)) << 16);
  }
  float F32(size_t at) const {
    uint32_t bits = U32(at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  const uint8_t* body_;
  size_t bodySize_;
};

// A delivered frame must be a readable record of at least a frame header:
// its first and last bytes are read, so that a wrong length or a dangling
// pointer shows under the address sanitizer (the record is one block of
// memory: the bytes between add nothing but time).
inline uint32_t CheckDelivered(const FrameInfo& frame) {
  if (frame.data == nullptr || frame.length < 12) std::abort();
  return static_cast<uint32_t>(frame.data[0]) + frame.data[frame.length - 1];
}

}  // namespace jq::fuzz

#endif  // JQ_TESTS_FUZZ_FUZZINPUT_H_
