/*
 * Encodes the index through one fixed buffer, so memory use does not grow with the entry count,
 * and goes on to the cut and the header only while every earlier step has succeeded.
 */
#include "container/ContainerFinish.h"

#include <algorithm>
#include <cassert>

#include "format/IndexEntry.h"

namespace jq {
namespace {

// Entries encoded per write.
constexpr uint32_t kIndexChunk = 4096;

}  // namespace

bool FinishContainer(CStream& file, const CIndexTable& index, uint64_t dataEnd,
                     const uint8_t (&header)[kContainerHeaderSize], bool cut) {
  const uint32_t count = index.size();
  const uint64_t indexEnd = dataEnd + static_cast<uint64_t>(count) * kIndexEntrySize;
  assert(ContainerHeader::DecodeFrom(header).indexOffset == dataEnd);
  assert(ContainerHeader::DecodeFrom(header).fileEnd == indexEnd);
  uint8_t chunk[kIndexChunk * kIndexEntrySize];
  // 5000 entries take two writes, of 4096 and 904; with none the loop is skipped and indexEnd
  // equals dataEnd.
  for (uint32_t at = 0; at < count; at += kIndexChunk) {
    const uint32_t n = std::min(kIndexChunk, count - at);
    for (uint32_t i = 0; i < n; ++i) index[at + i].EncodeTo(chunk + i * kIndexEntrySize);
    const size_t bytes = static_cast<size_t>(n) * kIndexEntrySize;
    if (file.Write(chunk, bytes) != bytes) return false;
  }
  // Without this flush, index bytes still buffered could reach the file after the header that
  // points at them.
  if (!file.Flush()) return false;
  if (cut && !file.Truncate(indexEnd)) return false;
  return file.Seek(0, SeekFrom::kBegin) && file.Write(header, sizeof header) == sizeof header &&
         file.Flush();
}

}  // namespace jq
