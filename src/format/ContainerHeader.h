// The 80-byte header of a container file:
//   0  16  stream header ("JQDV", type code twice, the audio value LE)
//  16   4  marker 0xA0B0C0D0
//  20   4  version 0x2001
//  24   4  header size 80
//  28   4  video-standard flag: 1 = 33.33 ms per frame, 0 = 40 ms
//  32   4  video frame count (fillers not counted)
//  36   4  key frame count
//  40   4  largest record, frame header included
//  44   4  index entry count, fillers included
//  48   4  duration in ms
//  52   4  index size in bytes
//  56   8  index offset (the end of the frame data)
//  64   8  file end: index offset + 8 x entries written
//  72   8  not interpreted, zero
// Offsets 32 to 71 stay zero until the writer finalizes the file.
#ifndef JQ_FORMAT_CONTAINERHEADER_H_
#define JQ_FORMAT_CONTAINERHEADER_H_

#include <cstddef>
#include <cstdint>

#include "format/StreamHeader.h"

namespace jq {

constexpr size_t kContainerHeaderSize = 80;
constexpr uint32_t kContainerMarker = 0xA0B0C0D0;
constexpr uint32_t kContainerVersion = 0x2001;

struct ContainerHeader {
  StreamHeader stream;
  uint32_t marker = kContainerMarker;
  uint32_t version = kContainerVersion;
  uint32_t headerSize = kContainerHeaderSize;
  uint32_t videoStandard = 0;
  uint32_t videoCount = 0;
  uint32_t keyCount = 0;
  uint32_t maxRecordSize = 0;
  uint32_t entryCount = 0;
  uint32_t durationMs = 0;
  uint32_t indexSize = 0;
  uint64_t indexOffset = 0;
  uint64_t fileEnd = 0;
  uint8_t reserved[8] = {};

  // The defaults of a new file: magic, marker, version, header size.
  static ContainerHeader Defaults();
  static ContainerHeader DecodeFrom(const uint8_t* p);
  void EncodeTo(uint8_t* p) const;

  // A reader accepts the file only with the marker and a version >= 0x2001.
  bool IsContainer() const { return marker == kContainerMarker && version >= kContainerVersion; }
};

}  // namespace jq

#endif  // JQ_FORMAT_CONTAINERHEADER_H_
