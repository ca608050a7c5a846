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

struct FileProbe {
  uint64_t fileSize = 0;
  bool container = false;         // "JQDV", the container marker and a known version
  bool finalized = false;         // container whose index lies where the header says
  bool streamHeader = false;      // "JQDV" leads the file but it is no container
  bool startsWithRecord = false;  // a frame record's start code at 0 (or after the stream header)
  bool allZero = false;           // every byte looked at is zero
  uint32_t typeCode = 0;          // header byte 4
  uint32_t ntscFlag = 0;          // container header offset 28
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
