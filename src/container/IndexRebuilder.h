// Rebuilds the index of a container file whose writer stopped before it
// finalized the file: first from the sidecar index file, as far as its
// entries hold up, then by walking the frame records that follow.
#ifndef JQ_CONTAINER_INDEXREBUILDER_H_
#define JQ_CONTAINER_INDEXREBUILDER_H_

#include <cstdint>

#include "container/IndexTable.h"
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

class CIndexRebuilder {
 public:
  // `dataFile` is read up to `dataSize` bytes; records beyond are not seen.
  // A scan stops before the index would pass `maxEntries`.
  CIndexRebuilder(CIndexTable& index, CSharedFile& dataFile, uint64_t dataSize,
                  uint32_t maxEntries = kMaxScannedEntries);

  // Takes the entries of a sidecar index file up to the first one that
  // doesn't hold up: a real entry's record must lie inside the data and
  // begin at or after the end of the previous real entry's record, a filler
  // must repeat the entry before it, and the record of the last entry kept
  // must begin with a frame header whose size matches its entry. The scan
  // then goes on after that record. False when the index couldn't be sized.
  bool LoadSidecar(CStream& sidecar);

  // Walks the frame records from where the index ends (offset 80 when it is
  // empty) and enters each whole video record by the writer's rule: fillers
  // for 1 to 999 missing frame numbers, none for a larger jump or a number at
  // or below the previous one. A video record too large for an entry's size
  // field gets a filler entry of its own. Ends at the end of the data, at a
  // record cut short by it, at a header without the start code, at a read
  // error, at the entry bound or when the index can't grow; the entries made
  // so far stand.
  void Scan();

  uint32_t keyCount() const { return keyCount_; }
  uint32_t videoCount() const { return videoCount_; }
  uint32_t maxRecordSize() const { return maxRecordSize_; }

 private:
  // True when the entry at `k` holds up against the one before it.
  bool SidecarEntryHolds(uint32_t k, uint64_t* prevEnd) const;
  // True when the record named by a real entry starts with a matching header;
  // *frameNo receives the header's frame number.
  bool RecordMatches(const IndexEntry& entry, uint32_t* frameNo);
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

  CAlignedBuffer window_;
  uint64_t windowStart_ = 0;
  size_t windowLength_ = 0;
};

}  // namespace jq

#endif  // JQ_CONTAINER_INDEXREBUILDER_H_
