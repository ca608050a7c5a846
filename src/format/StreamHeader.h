// The 16-byte header that may lead a stream file and that forms the first 16
// bytes of every container header:
//   0  4  magic "JQDV"
//   4  1  the recorder's type code (decides the frame rate)
//   5  1  copy of the type code; equal in a valid header
//   6  2  a value handed to the host with every audio frame: big-endian in
//         stream files, little-endian in container files
//   8  8  not interpreted; zero when written
#ifndef JQ_FORMAT_STREAMHEADER_H_
#define JQ_FORMAT_STREAMHEADER_H_

#include <cstddef>
#include <cstdint>

namespace jq {

constexpr size_t kStreamHeaderSize = 16;
constexpr uint8_t kMagic[4] = {'J', 'Q', 'D', 'V'};
// Type code of a stream file without a valid header (25 frames per second).
constexpr uint8_t kDefaultTypeCode = 2;

struct StreamHeader {
  uint8_t typeCode = 0;
  uint8_t typeCopy = 0;
  uint16_t value = 0;
  bool magicOk = false;  // bytes 0-3 are "JQDV"

  bool IsValid() const { return magicOk && typeCode == typeCopy; }

  // The value bytes as the stream reader takes them (big-endian).
  static StreamHeader DecodeStream(const uint8_t* p);
  // The value bytes as container files store them (little-endian).
  static StreamHeader DecodeContainer(const uint8_t* p);
  // Writes magic, both type bytes, the value little-endian and 8 zero bytes.
  void EncodeContainer(uint8_t* p) const;
};

}  // namespace jq

#endif  // JQ_FORMAT_STREAMHEADER_H_
