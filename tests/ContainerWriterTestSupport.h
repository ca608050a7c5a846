// Reading back what the writer left on disk, byte by byte: the header, the
// index (from the end of a finalized file or from a sidecar) and the records.
#ifndef JQ_TESTS_CONTAINERWRITERTESTSUPPORT_H_
#define JQ_TESTS_CONTAINERWRITERTESTSUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "format/ContainerHeader.h"
#include "format/IndexEntry.h"
#include "support/Records.h"
#include "support/TempDir.h"

namespace jq::test {

struct WrittenFile {
  Bytes bytes;
  ContainerHeader header;
  std::vector<IndexEntry> index;  // from the header's index offset and count

  bool HasHeader() const { return bytes.size() >= kContainerHeaderSize; }
  // The record an entry points at (empty when it lies outside the file).
  Bytes RecordAt(const IndexEntry& entry) const {
    const uint64_t end = static_cast<uint64_t>(entry.offset) + entry.RecordSize();
    if (end > bytes.size()) return {};
    return Bytes(bytes.begin() + entry.offset, bytes.begin() + static_cast<ptrdiff_t>(end));
  }
};

inline std::vector<IndexEntry> DecodeEntries(const Bytes& bytes, size_t from, size_t count) {
  std::vector<IndexEntry> entries;
  for (size_t i = 0; i < count && from + (i + 1) * kIndexEntrySize <= bytes.size(); ++i) {
    entries.push_back(IndexEntry::DecodeFrom(bytes.data() + from + i * kIndexEntrySize));
  }
  return entries;
}

inline WrittenFile ReadWritten(const std::string& path) {
  WrittenFile file;
  file.bytes = ReadFileBytes(path);
  if (!file.HasHeader()) return file;
  file.header = ContainerHeader::DecodeFrom(file.bytes.data());
  if (file.header.indexOffset != 0) {
    file.index = DecodeEntries(file.bytes, static_cast<size_t>(file.header.indexOffset),
                               file.header.entryCount);
  }
  return file;
}

inline std::vector<IndexEntry> ReadSidecar(const std::string& path) {
  Bytes bytes = ReadFileBytes(path);
  return DecodeEntries(bytes, 0, bytes.size() / kIndexEntrySize);
}

// `record` as the writer stores it: frame number counted from `base`.
inline Bytes Rebased(Bytes record, uint32_t base) {
  PutLe32(record, 8, GetLe32(record, 8) - base);
  return record;
}

}  // namespace jq::test

#endif  // JQ_TESTS_CONTAINERWRITERTESTSUPPORT_H_
