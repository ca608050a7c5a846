// Rebuilds the index of a container file whose writer stopped before it
// finalized the file: first from the sidecar index file, as far as its
// entries hold up, then by walking the frame records that follow.
#ifndef JQ_CONTAINER_INDEXREBUILDER_H_
#define JQ_CONTAINER_INDEXREBUILDER_H_

#include <cstdint>

#include "container/IndexTable.h"
#include "platform/File.h"

namespace jq {

// A gap of more frame numbers than this ends a scan.
constexpr int32_t kMaxFrameGap = 1000;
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
  // empty) and enters each whole video record, with fillers for missing
  // frame numbers. Ends at the end of the data, at a record cut short by it,
  // at a header without the start code, at a record too large for an entry,
  // at a gap of more than kMaxFrameGap frame numbers, at the entry bound or
  // when the index can't grow; the entries made so far stand.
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
  // Enters one video record; false ends the scan.
  bool EnterVideo(uint64_t offset, uint32_t size, bool key, uint32_t frameNo);

  CIndexTable& index_;
  CSharedFile& dataFile_;
  uint64_t dataSize_;
  uint32_t maxEntries_;

  uint64_t scanOffset_;
  int32_t prevFrameNo_ = 0;
  uint32_t keyCount_ = 0;
  uint32_t videoCount_ = 0;
  uint32_t maxRecordSize_ = 0;
};

}  // namespace jq

#endif  // JQ_CONTAINER_INDEXREBUILDER_H_
