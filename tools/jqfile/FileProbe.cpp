/*
 * Classifies a file from its size and its first 84 bytes, and turns that classification into a
 * refusal text. The start codes and the magic are tested first, since the container, damage and
 * stream decisions build on them. Container fields are filled in for a recognized container alone
 * and otherwise stay 0.
 */
#include "FileProbe.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Inputs.h"

namespace jqfile {

FileProbe ProbeFile(const std::string& path) {
  FileProbe probe;
  std::error_code error;
  probe.fileSize = std::filesystem::file_size(path, error);
  // Four bytes more than the header, to see whether a record starts right after it. Zero-filled,
  // and `got` guards each test against a short file.
  uint8_t bytes[kContainerHeaderSize + 4] = {};
  size_t got = 0;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    got = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);
  }
  // An empty file does not count as all zero.
  probe.allZero = got > 0;
  for (size_t i = 0; i < got; ++i) probe.allZero = probe.allZero && bytes[i] == 0;
  bool magic = got >= 4 && std::memcmp(bytes, "JQDV", 4) == 0;
  if (got >= 4) probe.startsWithRecord = IsRecordStart(bytes);
  if (magic && got >= 16) {
    probe.typeCode = bytes[4];  // the recorder's type code
    // Behind a 16-byte stream header the first record starts at 16, so this replaces the result
    // for offset 0.
    if (got >= 20) probe.startsWithRecord = IsRecordStart(bytes + 16);
  }
  bool whole = got >= kContainerHeaderSize;
  probe.container = magic && whole && ReadLe32(bytes + 16) == kContainerMarker &&
                    ReadLe32(bytes + 20) >= kFirstVersion;
  // A record at 0 or 16 marks a stream file and rules out a damaged container. Otherwise four
  // header fields vote: three matches suffice, two need a record at 80 as well. With just the
  // magic overwritten, three votes remain. The version votes only from 0x2001 to 0x2100, so that
  // an arbitrary large number does not count.
  if (!probe.container && whole && !IsRecordStart(bytes + 16) && !probe.startsWithRecord) {
    uint32_t version = ReadLe32(bytes + 20);
    int votes = (magic ? 1 : 0) + (ReadLe32(bytes + 16) == kContainerMarker ? 1 : 0) +
                (version >= kFirstVersion && version < kFirstVersion + 0x100 ? 1 : 0) +
                (ReadLe32(bytes + 24) == kContainerHeaderSize ? 1 : 0);
    bool recordAfter =
        got >= kContainerHeaderSize + 4 && IsRecordStart(bytes + kContainerHeaderSize);
    probe.damagedContainerHeader = votes >= 3 || (votes >= 2 && recordAfter);
  }
  probe.streamHeader = magic && !probe.container;
  if (probe.container) {
    probe.ntscFlag = ReadLe32(bytes + 28);
    probe.videoFrames = ReadLe32(bytes + 32);
    probe.keyFrames = ReadLe32(bytes + 36);
    probe.maxRecord = ReadLe32(bytes + 40);
    probe.entries = ReadLe32(bytes + 44);
    probe.durationMs = ReadLe32(bytes + 48);
    probe.indexOffset = ReadLe64(bytes + 56);
    probe.fileEnd = ReadLe64(bytes + 64);
    // Finalized: an index offset, and the file holds the index and the file
    // end the header names.
    probe.finalized = probe.indexOffset != 0 && probe.fileSize >= probe.fileEnd &&
                      probe.fileSize >= probe.indexOffset;
    probe.sidecar = SidecarPath(path);
    if (!probe.sidecar.empty()) {
      uint64_t size = std::filesystem::file_size(probe.sidecar, error);
      probe.sidecarExists = !error;
      // Rounds down: a sidecar of 20 bytes holds 2 whole entries.
      probe.sidecarEntries = error ? 0 : size / 8;
    }
  }
  return probe;
}

std::string DescribeRefusal(const FileProbe& probe) {
  // Zero bytes come first, as the last text would fit them too but say less.
  if (probe.allZero) return "not a recording (only zero bytes: no JQDV header, no frame records)";
  if (probe.container) return "a container header, but the file could not be opened";
  if (probe.streamHeader) {
    return "not a recording (a JQDV header that is not a container's, and no frame records "
           "the reader accepts)";
  }
  return "not a recording (no JQDV header, no frame records)";
}

}  // namespace jqfile
