// Rebuilds the index of a container file whose writer stopped before it
// finalized the file, or whose index is damaged: first from the sidecar
// index file, as far as its entries hold up, then by walking the frame
// records that follow. A record is taken only when it holds up where it
// lies (format/RecordChain.h); damaged bytes are passed over to the next
// record that does, and the frame numbers on either side give the fillers
// that stand for what was lost.
#ifndef JQ_CONTAINER_INDEXREBUILDER_H_
#define JQ_CONTAINER_INDEXREBUILDER_H_

#include <cstdint>
#include <vector>

#include "container/IndexTable.h"
#include "format/FrameHeader.h"
#include "platform/AlignedBuffer.h"
#include "platform/File.h"

namespace jq {

// The most entries an index holds, whether a scan builds it or a sidecar or
// a finalized header says so (256 MiB of index, over two weeks of video at
// 25 frames per second; a 4 GiB file cannot hold more frames of real video).
// Fillers cost 8 bytes each for 12 bytes of file, so without a bound a few
// MiB of crafted gap records, or a count in a sparse file, would ask for
// gigabytes.
constexpr uint32_t kMaxScannedEntries = 1u << 25;

// Bytes between two records that the scan passed over: no record that holds
// up begins in them. Reading forward goes from `from` straight to `to`.
struct SkippedRange {
  uint64_t from;
  uint64_t to;
};

// The most skipped ranges a scan records; the scan ends at the next one.
constexpr size_t kMaxSkippedRanges = 1u << 20;

class CIndexRebuilder {
 public:
  // `dataFile` is read up to `dataSize` bytes (the end of the frame data);
  // records beyond are not seen.
  // A scan stops before the index would pass `maxEntries`.
  CIndexRebuilder(CIndexTable& index, CSharedFile& dataFile, uint64_t dataSize,
                  uint32_t maxEntries = kMaxScannedEntries);

  // Takes the entries of a sidecar index file up to the first one that
  // doesn't hold up: a real entry's record must lie inside the data, begin
  // at or after the end of the previous real entry's record, and hold up
  // there with the entry's size and a type that matches its key flag; a
  // filler must repeat the entry before it. The records are checked in one
  // pass through the scan's read window. The scan then goes on after the
  // record of the last real entry kept. False when the index couldn't be
  // sized.
  bool LoadSidecar(CStream& sidecar);

  // Walks the frame records from where the index ends (offset 80 when it is
  // empty) and enters each video record that holds up by the writer's rule:
  // fillers for 1 to 999 missing frame numbers, none for a larger jump or a
  // number at or below the previous one. A video record too large for an
  // entry's size field gets a filler entry of its own. Where a record
  // doesn't hold up, the walk searches forward for the next one that does
  // and goes on there; the bytes passed over become a skipped range. (The
  // record in front of damage is kept when the damaged header after it
  // still gives the length that leads to the next record that holds up.)
  // Bytes that are all zero up to the end of the data count as its end,
  // and so does an index of this data (see FirstEntryOf).
  // Ends at the end of the data, at a read error, at the entry bound or
  // when the index can't grow; the entries made so far stand.
  void Scan();

  uint32_t keyCount() const { return keyCount_; }
  uint32_t videoCount() const { return videoCount_; }
  uint32_t maxRecordSize() const { return maxRecordSize_; }
  // The entry a writer puts first in the index of this data: the record
  // at offset 80 (false when no video record that fits begins there). An
  // index after the data (a finalization's, one a write-back was stopped
  // in) begins with it.
  static bool FirstEntryOf(CSharedFile& file, uint64_t dataSize, IndexEntry* entry);
  // Where the scan stopped: the end of the last record it took (of any
  // type), 80 when it took none.
  uint64_t scanEnd() const { return scanOffset_; }
  // The bytes passed over, in file order.
  std::vector<SkippedRange>& skipped() { return skipped_; }

 private:
  // True when the entry at `k` holds up against the one before it.
  bool SidecarEntryHolds(uint32_t k, uint64_t* prevEnd) const;
  // What lies at one offset: a header that opens a record, whether the
  // record fits in the data and whether it chains.
  struct Candidate {
    FrameHeader header;
    uint64_t size = 0;
    bool opens = false;
    bool fits = false;
    bool chains = false;
    bool HoldsUp() const { return opens && fits && chains; }
  };
  // False on a read error. `ahead`: the walk goes on forward from here, so
  // the read window may move to the bytes after the record.
  bool Examine(uint64_t offset, bool ahead, Candidate* c);
  // True when the record ending at `end` chains (see Scan).
  bool ChainsAt(uint64_t end, bool ahead);
  // The first offset from `from` on where a record that holds up begins.
  bool Resync(uint64_t from, uint64_t* found);
  // True when the 12 bytes at `at` give a length that ends at `to`: a
  // header damaged elsewhere.
  bool LengthLeadsTo(uint64_t at, uint64_t to);
  // Enters a record that holds up (audio: only its size is noted).
  bool Take(uint64_t offset, const Candidate& c);
  // Finds where the all-zero bytes at the end of the data begin.
  void FindZeroTail();
  // `n` bytes at `offset` into `dst`, through the window when they lie in
  // it (or, with `reload`, after moving it there), else by a read of their
  // own.
  bool Fetch(uint64_t offset, uint8_t* dst, size_t n, bool reload);
  void NoteRecordSize(uint64_t size);
  // Enters one video record (`indexed` false: too large for an entry's size
  // field, it gets a filler); false ends the scan.
  bool EnterVideo(uint64_t offset, uint32_t size, bool key, uint32_t frameNo, bool indexed);
  // The 12 bytes at `offset` through the scan's read-ahead window: one read
  // of up to kScanWindow bytes serves every header that lies in it.
  bool ReadHeader(uint64_t offset, uint8_t* h);

  static constexpr size_t kScanWindow = 256 * 1024;

  CIndexTable& index_;
  CSharedFile& dataFile_;
  uint64_t dataSize_;
  uint32_t maxEntries_;

  uint64_t scanOffset_;
  uint32_t prevFrameNo_ = 0;
  uint32_t keyCount_ = 0;
  uint32_t videoCount_ = 0;
  uint32_t maxRecordSize_ = 0;
  // Bytes from here to the end of the data are all zero (unknown: the end).
  uint64_t zeroTailStart_ = 0;
  bool zeroTailKnown_ = false;
  // FirstEntryOf the data (firstEntryKnown_ false: none).
  IndexEntry firstEntry_;
  bool firstEntryKnown_ = false;
  std::vector<SkippedRange> skipped_;

  CAlignedBuffer window_;
  uint64_t windowStart_ = 0;
  size_t windowLength_ = 0;
};

}  // namespace jq

#endif  // JQ_CONTAINER_INDEXREBUILDER_H_
