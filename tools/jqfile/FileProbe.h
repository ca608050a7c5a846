// A look at a file's first bytes, made before the library opens it: whether
// it is a container (and whether it was finalized, since opening an
// unfinished one repairs it), and words for a file that is not a recording.
#ifndef JQFILE_FILEPROBE_H_
#define JQFILE_FILEPROBE_H_

#include <cstdint>
#include <string>

namespace jqfile {

// Little-endian fields of the file formats.
inline uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t ReadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(ReadLe32(p)) | static_cast<uint64_t>(ReadLe32(p + 4)) << 32;
}

// The format's constants, once for the whole tool.
const uint32_t kContainerHeaderSize = 80;
const uint32_t kContainerMarker = 0xA0B0C0D0u;
const uint32_t kFirstVersion = 0x2001u;  // and above
const uint32_t kStreamHeaderSize = 16;
const uint32_t kRecordHeaderSize = 12;
const uint8_t kKeyType = 14, kPredictedType = 11, kAudioType = 13;
const uint32_t kExtensionSize = 32;
const uint32_t kExtensionMarker = 0x06070809u, kExtensionEndMarker = 0x0A0B0C0Du;
const uint32_t kEntrySizeMask = 0x1FFFFF;  // index entry bits 0-20: record size
const uint32_t kLargestGapFilled = 999;    // missing numbers that become fillers

// 00 00 01 and a record type at p (4 bytes).
inline bool IsRecordStart(const uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 1 &&
         (p[3] == kKeyType || p[3] == kPredictedType || p[3] == kAudioType);
}

struct FileProbe {
  uint64_t fileSize = 0;
  bool container = false;         // "JQDV", the container marker and a known version
  bool finalized = false;         // container whose index lies where the header says
  bool streamHeader = false;      // "JQDV" leads the file but it is no container
  bool startsWithRecord = false;  // a frame record's start code at 0 (or after the stream header)
  bool allZero = false;           // every byte looked at is zero
  // Not a container, but the first 80 bytes are one's with a field damaged
  // (the magic, the marker, the version or the header size), records
  // following at 80: damage, not a stream file.
  bool damagedContainerHeader = false;
  uint32_t typeCode = 0;  // header byte 4
  uint32_t ntscFlag = 0;  // container header offset 28
  uint32_t videoFrames = 0, keyFrames = 0, maxRecord = 0, entries = 0, durationMs = 0;
  uint64_t indexOffset = 0, fileEnd = 0;
  std::string sidecar;  // the sidecar's path ("" for a name without "mp6")
  bool sidecarExists = false;
  uint64_t sidecarEntries = 0;  // whole 8-byte entries in the sidecar
};

// Reads the first bytes of a regular file (checked by CheckInputFile).
FileProbe ProbeFile(const std::string& path);

// Why the library refused a file: "not a recording (no JQDV header, no frame
// records)" and the like.
std::string DescribeRefusal(const FileProbe& probe);

}  // namespace jqfile

#endif  // JQFILE_FILEPROBE_H_
