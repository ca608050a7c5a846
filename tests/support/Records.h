// Frame records and file images built as bytes in the tests.
#ifndef JQ_TESTS_SUPPORT_RECORDS_H_
#define JQ_TESTS_SUPPORT_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jq::test {

using Bytes = std::vector<uint8_t>;

// A frame record: start code, `type`, payload length, frame number, then
// `payloadSize` payload bytes derived from the frame number (so that a frame
// read back can be told from another).
Bytes Record(uint8_t type, uint32_t frameNo, uint32_t payloadSize);
inline Bytes KeyFrame(uint32_t frameNo, uint32_t payloadSize = 600) {
  return Record(14, frameNo, payloadSize);
}
inline Bytes PFrame(uint32_t frameNo, uint32_t payloadSize = 100) {
  return Record(11, frameNo, payloadSize);
}
inline Bytes AudioFrame(uint32_t frameNo, uint32_t payloadSize = 40) {
  return Record(13, frameNo, payloadSize);
}

// An extended record: the payload opens with the 32-byte extension (both
// markers, the given video standard and audio format).
Bytes ExtendedRecord(uint8_t type, uint32_t frameNo, uint32_t payloadSize,
                     uint16_t videoStandard = 0, uint16_t audioFormat = 0);

// A 16-byte stream header: "JQDV", the two type bytes, the value big-endian.
Bytes StreamHeaderBytes(uint8_t typeCode, uint8_t typeCopy, uint16_t value);

void Append(Bytes& to, const Bytes& more);
void PutLe32(Bytes& to, size_t at, uint32_t value);
void PutLe64(Bytes& to, size_t at, uint64_t value);
uint32_t GetLe32(const Bytes& from, size_t at);
uint64_t GetLe64(const Bytes& from, size_t at);

}  // namespace jq::test

#endif  // JQ_TESTS_SUPPORT_RECORDS_H_
