/*
 * Reads and writes the 16-byte stream header; the two decoders differ only in the byte order of
 * the value.
 */
#include "format/StreamHeader.h"

#include <cstring>

#include "format/ByteOrder.h"

namespace jq {
namespace {

StreamHeader DecodeCommon(const uint8_t* p) {
  StreamHeader header;
  // A wrong magic is only recorded: the other fields are still filled in.
  header.magicOk = std::memcmp(p, kMagic, sizeof kMagic) == 0;
  header.typeCode = p[4];
  header.typeCopy = p[5];
  return header;
}

}  // namespace

StreamHeader StreamHeader::DecodeStream(const uint8_t* p) {
  StreamHeader header = DecodeCommon(p);
  header.value = LoadBe16(p + 6);
  return header;
}

StreamHeader StreamHeader::DecodeContainer(const uint8_t* p) {
  StreamHeader header = DecodeCommon(p);
  header.value = LoadLe16(p + 6);
  return header;
}

void StreamHeader::EncodeContainer(uint8_t* p) const {
  // Written whatever magicOk says, so encoding always yields the right magic.
  std::memcpy(p, kMagic, sizeof kMagic);
  p[4] = typeCode;
  p[5] = typeCopy;
  StoreLe16(p + 6, value);
  std::memset(p + 8, 0, 8);
}

}  // namespace jq
