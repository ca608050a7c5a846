/*
 * Builds frame records and stream headers as byte vectors and reads little-endian numbers back out
 * of them. Record lays out the 12-byte header and a patterned payload, and ExtendedRecord
 * overwrites parts of such a payload with its fields. The Put and Get helpers work at a given
 * offset and neither grow nor check the vector, so the bytes must exist beforehand.
 */
#include "support/Records.h"

namespace jq::test {

Bytes Record(uint8_t type, uint32_t frameNo, uint32_t payloadSize) {
  Bytes record(12 + static_cast<size_t>(payloadSize));
  record[0] = 0;  // start code
  record[1] = 0;
  record[2] = 1;
  record[3] = type;
  PutLe32(record, 4, payloadSize);
  PutLe32(record, 8, frameNo);
  // The pattern's start moves by 7 with each frame number: frame 1 begins with 0x87, frame 2 with
  // 0x8E. Frames 128 apart repeat it.
  for (uint32_t i = 0; i < payloadSize; ++i) {
    // Never forms a start code: every byte has its top bit set.
    record[12 + i] = static_cast<uint8_t>(0x80 | ((frameNo * 7 + i) & 0x7F));
  }
  return record;
}

Bytes ExtendedRecord(uint8_t type, uint32_t frameNo, uint32_t payloadSize, uint16_t videoStandard,
                     uint16_t audioFormat) {
  // Raised before Record runs, so the length field agrees; with 32 the record has 44 bytes and
  // marker 2 fills the last four, 40 to 43.
  if (payloadSize < 32) payloadSize = 32;
  Bytes record = Record(type, frameNo, payloadSize);
  PutLe32(record, 12, 0x06070809);  // marker 1
  record[16] = static_cast<uint8_t>(videoStandard);
  record[17] = static_cast<uint8_t>(videoStandard >> 8);
  record[18] = 0;
  record[19] = 0;
  record[20] = static_cast<uint8_t>(audioFormat);
  record[21] = static_cast<uint8_t>(audioFormat >> 8);
  PutLe32(record, 40, 0x0A0B0C0D);  // marker 2
  return record;
}

Bytes StreamHeaderBytes(uint8_t typeCode, uint8_t typeCopy, uint16_t value) {
  Bytes header = {'J',
                  'Q',
                  'D',
                  'V',
                  typeCode,
                  typeCopy,
                  static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value)};
  header.resize(16, 0);
  return header;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

void PutLe32(Bytes& to, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) to[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutLe64(Bytes& to, size_t at, uint64_t value) {
  PutLe32(to, at, static_cast<uint32_t>(value));
  PutLe32(to, at + 4, static_cast<uint32_t>(value >> 32));
}

uint32_t GetLe32(const Bytes& from, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | from[at + i];
  return value;
}

uint64_t GetLe64(const Bytes& from, size_t at) {
  return GetLe32(from, at) | (static_cast<uint64_t>(GetLe32(from, at + 4)) << 32);
}

}  // namespace jq::test
