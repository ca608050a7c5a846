// Block searches over a stream file for record boundaries: the start code
// 00 00 01 followed by a frame type. A search reads the file in blocks into
// a caller-owned buffer and finds a boundary wherever it lies, also when it
// straddles two blocks. Every search ends at the end of the file.
//
// A search reads through a read-at function, `readAt(offset, dst, size)`,
// which returns the count of bytes read at `offset` (fewer at the end of the
// file or on an error); the forms that take a CStream read through it.
#ifndef JQ_STREAM_STREAMSCANNER_H_
#define JQ_STREAM_STREAMSCANNER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "format/FrameExtension.h"
#include "format/FrameHeader.h"
#include "platform/File.h"

namespace jq {

// Reads up to `size` bytes at `offset`; returns the count read.
size_t ReadAt(CStream& file, int64_t offset, uint8_t* dst, size_t size);

// Size of the file in bytes (the position is left at its end), -1 on failure.
int64_t StreamSize(CStream& file);

// The largest block a search reads at a time.
constexpr size_t kScanBlockSize = 3 * 1024 * 1024;
// A search starts with a block this small and doubles it up to the largest:
// most boundaries lie close to where a search starts, and reading 3 MiB to
// find one a few KiB away made seeks and backward steps ten times slower.
constexpr size_t kFirstScanBlockSize = 64 * 1024;

inline size_t GrowBlock(size_t block, size_t maxBlock) {
  return block >= maxBlock / 2 ? maxBlock : block * 2;
}

enum class BoundaryKind {
  kAnyRecord,  // start code + 14, 11 or 13
  kVideo,      // start code + 14 or 11
};

inline bool IsBoundary(const uint8_t* p, BoundaryKind kind) {
  return kind == BoundaryKind::kVideo ? IsVideoBoundary(p) : IsRecordBoundary(p);
}

// Offset of the first boundary in buf[from, end) (at least 4 bytes of it
// inside), or `end` when there is none.
inline size_t NextBoundary(const uint8_t* buf, size_t from, size_t end, BoundaryKind kind) {
  // The 01 of the start code is rare in payloads; look for it with memchr.
  size_t i = from;
  while (i + 4 <= end) {
    const void* one = std::memchr(buf + i + 2, 1, end - 1 - (i + 2));
    if (one == nullptr) return end;
    size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - buf) - 2;
    if (IsBoundary(buf + at, kind)) return at;
    i = at + 1;
  }
  return end;
}

struct ScanOptions {
  BoundaryKind kind = BoundaryKind::kAnyRecord;
  // A block read that yields fewer bytes than this ends the search.
  size_t minRead = kFrameHeaderSize;
  // Boundaries at or after this file offset are not visited, and no byte
  // beyond the 43 that follow it is read; -1: the search ends at the end of
  // the file only.
  int64_t end = -1;
};

// Visits the boundaries at or after file offset `from` in file order.
// `visit(offset, bytes, available)` sees the boundary's bytes in `buffer`
// with `available` bytes readable from it: at least 44 unless the file ends
// sooner. It returns true to stop the search. The result is the offset at
// which the visitor stopped, or -1 when the file ended first. The file's
// position afterwards is unspecified; `buffer` must hold `blockSize` bytes.
template <typename ReadAtFn, typename Visit,
          std::enable_if_t<!std::is_base_of_v<CStream, std::decay_t<ReadAtFn>>, int> = 0>
int64_t ScanForward(ReadAtFn&& readAt, uint8_t* buffer, size_t blockSize, int64_t from,
                    const ScanOptions& options, Visit&& visit) {
  // A boundary is visited only when its header and extension fit the block;
  // the rest of the block is read again as the start of the next one.
  constexpr size_t kKeep = kExtendedHeaderSize;
  int64_t blockStart = from < 0 ? 0 : from;
  size_t block = std::min(kFirstScanBlockSize, blockSize);
  for (;; block = GrowBlock(block, blockSize)) {
    // Start offsets still to visit before options.end; the block is cut to
    // them and the bytes a boundary among them needs.
    size_t want = block;
    size_t room = block;
    if (options.end >= 0) {
      if (blockStart >= options.end) return -1;
      room = static_cast<size_t>(
          std::min<int64_t>(options.end - blockStart, static_cast<int64_t>(block)));
      want = std::min(block, room + (kKeep - 1));
    }
    size_t got = readAt(blockStart, buffer, want);
    if (got < options.minRead || got < 4) return -1;
    const bool cut = room + (kKeep - 1) <= want;  // the block ends at options.end
    bool lastBlock = got < want || cut;
    size_t limit = got < want ? got : got - (kKeep - 1);
    if (cut) limit = std::min(limit, room);
    size_t i = NextBoundary(buffer, 0, got, options.kind);
    while (i < limit) {
      if (visit(blockStart + static_cast<int64_t>(i), buffer + i, got - i)) {
        return blockStart + static_cast<int64_t>(i);
      }
      i = NextBoundary(buffer, i + 1, got, options.kind);
    }
    if (lastBlock) return -1;
    blockStart += static_cast<int64_t>(limit);
  }
}

// Searches backward for the last record that starts before file offset
// `before` and whose first `span` bytes (12, or 44 with the extension) lie
// before it as well. Walks down in blocks of `blockSize` start offsets; a
// block also reads the `span` - 1 bytes above it, so a header that straddles
// two blocks is seen whole. `accept(offset, bytes)` sees `span` bytes at a
// start code and returns true for a header wanted; it may be asked in any
// order and about headers below the one found. The result is the highest
// accepted offset, or -1 when the start of the file is reached. `buffer`
// must hold `blockSize` + `span` - 1 bytes.
template <typename ReadAtFn, typename Accept,
          std::enable_if_t<!std::is_base_of_v<CStream, std::decay_t<ReadAtFn>>, int> = 0>
int64_t ScanBackward(ReadAtFn&& readAt, uint8_t* buffer, size_t blockSize, int64_t before,
                     size_t span, Accept&& accept) {
  int64_t top = before - static_cast<int64_t>(span) + 1;  // start offsets below `top`
  size_t block = std::min(kFirstScanBlockSize, blockSize);
  for (; top > 0; block = GrowBlock(block, blockSize)) {
    int64_t low = top > static_cast<int64_t>(block) ? top - static_cast<int64_t>(block) : 0;
    size_t want = static_cast<size_t>(top - low) + span - 1;
    size_t got = readAt(low, buffer, want);
    // The highest accepted start offset of the block. Walking up with memchr
    // is several times faster than stepping down byte by byte, and start
    // codes are rare, so `accept` is asked about few more headers.
    size_t count = std::min(static_cast<size_t>(top - low), got >= span ? got - span + 1 : 0);
    int64_t best = -1;
    for (size_t i = 0; i < count;) {
      const void* one = std::memchr(buffer + i + 2, 1, count - i);
      if (one == nullptr) break;
      size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - buffer) - 2;
      if (at >= count) break;
      if (HasStartCode(buffer + at) && accept(low + static_cast<int64_t>(at), buffer + at)) {
        best = low + static_cast<int64_t>(at);
      }
      i = at + 1;
    }
    if (best >= 0) return best;
    top = low;
  }
  return -1;
}

template <typename Visit>
int64_t ScanForward(CStream& file, uint8_t* buffer, size_t blockSize, int64_t from,
                    const ScanOptions& options, Visit&& visit) {
  return ScanForward(
      [&file](int64_t at, uint8_t* dst, size_t size) { return ReadAt(file, at, dst, size); },
      buffer, blockSize, from, options, std::forward<Visit>(visit));
}

template <typename Accept>
int64_t ScanBackward(CStream& file, uint8_t* buffer, size_t blockSize, int64_t before, size_t span,
                     Accept&& accept) {
  return ScanBackward(
      [&file](int64_t at, uint8_t* dst, size_t size) { return ReadAt(file, at, dst, size); },
      buffer, blockSize, before, span, std::forward<Accept>(accept));
}

}  // namespace jq

#endif  // JQ_STREAM_STREAMSCANNER_H_
