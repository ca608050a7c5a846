// The 32-byte extension that opens the payload of frames from extended
// streams, at record offsets 12 to 43:
//   12  4  marker 1, 0x06070809
//   16  2  video standard: 17 means 29 frames per second
//   20  2  audio format (audio records): 8 sets the reader's format word
//   40  4  marker 2, 0x0A0B0C0D
// A record carries a valid extension only when both markers hold.
#ifndef JQ_FORMAT_FRAMEEXTENSION_H_
#define JQ_FORMAT_FRAMEEXTENSION_H_

#include <cstddef>
#include <cstdint>

#include "format/ByteOrder.h"
#include "format/FrameHeader.h"

namespace jq {

constexpr size_t kFrameExtensionSize = 32;
// Header plus extension: what a search must see of an extended record.
constexpr size_t kExtendedHeaderSize = kFrameHeaderSize + kFrameExtensionSize;

constexpr uint32_t kExtensionMarker1 = 0x06070809;
constexpr uint32_t kExtensionMarker2 = 0x0A0B0C0D;
constexpr uint16_t kVideoStandard29Fps = 17;
constexpr uint16_t kAudioFormatWordOne = 8;

// `record` points at a record's first byte with at least 44 bytes readable.
inline bool HasFrameExtension(const uint8_t* record) {
  return LoadLe32(record + 12) == kExtensionMarker1 && LoadLe32(record + 40) == kExtensionMarker2;
}
inline uint16_t ExtensionVideoStandard(const uint8_t* record) { return LoadLe16(record + 16); }
inline uint16_t ExtensionAudioFormat(const uint8_t* record) { return LoadLe16(record + 20); }

}  // namespace jq

#endif  // JQ_FORMAT_FRAMEEXTENSION_H_
