/*
 * Converts a container header between its 80 on-disk bytes and the struct, field by field at fixed
 * offsets. StreamHeader handles the first 16 bytes, and the integers after them are little-endian
 * on any host. Decoding accepts any bytes; IsContainer() and stream.IsValid() do the judging.
 */
#include "format/ContainerHeader.h"

#include <cstring>

#include "format/ByteOrder.h"

namespace jq {

ContainerHeader ContainerHeader::Defaults() {
  ContainerHeader header;
  // magicOk starts out false, so without this a new header would fail stream.IsValid().
  header.stream.magicOk = true;
  return header;
}

ContainerHeader ContainerHeader::DecodeFrom(const uint8_t* p) {
  ContainerHeader h;
  h.stream = StreamHeader::DecodeContainer(p);
  h.marker = LoadLe32(p + 16);
  h.version = LoadLe32(p + 20);
  h.headerSize = LoadLe32(p + 24);
  h.videoStandard = LoadLe32(p + 28);
  h.videoCount = LoadLe32(p + 32);
  h.keyCount = LoadLe32(p + 36);
  h.maxRecordSize = LoadLe32(p + 40);
  h.entryCount = LoadLe32(p + 44);
  h.durationMs = LoadLe32(p + 48);
  h.indexSize = LoadLe32(p + 52);
  h.indexOffset = LoadLe64(p + 56);
  h.fileEnd = LoadLe64(p + 64);
  // Kept as raw bytes, so decoding and encoding again preserves them.
  std::memcpy(h.reserved, p + 72, sizeof h.reserved);
  return h;
}

void ContainerHeader::EncodeTo(uint8_t* p) const {
  stream.EncodeContainer(p);
  StoreLe32(p + 16, marker);
  StoreLe32(p + 20, version);
  StoreLe32(p + 24, headerSize);
  StoreLe32(p + 28, videoStandard);
  StoreLe32(p + 32, videoCount);
  StoreLe32(p + 36, keyCount);
  StoreLe32(p + 40, maxRecordSize);
  StoreLe32(p + 44, entryCount);
  StoreLe32(p + 48, durationMs);
  StoreLe32(p + 52, indexSize);
  StoreLe64(p + 56, indexOffset);
  StoreLe64(p + 64, fileEnd);
  std::memcpy(p + 72, reserved, sizeof reserved);
}

}  // namespace jq
