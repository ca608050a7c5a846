// The in-memory index of an open container file: one contiguous array of
// entries, entry k standing for video frame number k, so that readers index
// it directly by frame number.
#ifndef JQ_CONTAINER_INDEXTABLE_H_
#define JQ_CONTAINER_INDEXTABLE_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "format/ContainerHeader.h"
#include "format/IndexEntry.h"

namespace jq {

// Room at the start of every open.
constexpr uint32_t kInitialIndexCapacity = 100000;
// Smallest step by which a rebuilt index grows; a large one grows by half.
constexpr uint32_t kIndexGrowthEntries = 10000;
// An array sized from a count read from a file gets 40 bytes of slack.
constexpr uint32_t kIndexSlackEntries = 40 / kIndexEntrySize;
// The most entries an index may hold: positions are signed 32-bit.
constexpr uint32_t kMaxIndexEntries = 0x7FFFFFFF - kIndexSlackEntries;

// True when `entries` index entries take more bytes than the frame data of
// a file whose data ends at `dataEnd`: an index made mostly of fillers for
// frame numbers far apart. Written into the file it would multiply its size.
inline bool IndexOutweighsData(uint32_t entries, uint64_t dataEnd) {
  const uint64_t data = dataEnd > kContainerHeaderSize ? dataEnd - kContainerHeaderSize : 0;
  return uint64_t{entries} * kIndexEntrySize > data;
}

class CIndexTable {
 public:
  CIndexTable() = default;
  CIndexTable(const CIndexTable&) = delete;
  CIndexTable& operator=(const CIndexTable&) = delete;

  // Replaces the array by an empty one with room for `capacity` entries.
  // False (and no array) when the allocation fails. Room that no entry was
  // stored in is not initialised: only entries below size() are read.
  bool Reset(uint32_t capacity);
  // Makes sure `count` entries fit; a larger count grows the array to
  // `count` entries plus the slack, keeping what it holds. False (array
  // unchanged) when it can't. REQUIRES: `count` was bounded by the size of
  // the file it came from.
  bool Reserve(uint32_t count);
  // Grows the array to room for exactly `capacity` entries, keeping what it
  // holds (the writer's own growth steps). False (array unchanged) when it
  // can't; true at once when the room is there.
  bool GrowTo(uint32_t capacity) { return capacity <= capacity_ || Grow(capacity); }
  // Appends one entry, growing the array when full by kIndexGrowthEntries or
  // half its capacity, whichever is more, but never past `maxEntries` (plus
  // the slack); false (index unchanged) when the growth fails.
  bool Append(const IndexEntry& entry, uint32_t maxEntries = kMaxIndexEntries) {
    // Inline: a scan appends up to a thousand fillers for every record.
    if (size_ == capacity_ && !GrowForAppend(maxEntries)) return false;
    entries_.get()[size_++] = entry;
    return true;
  }
  // Sets the number of entries in use, at most the capacity (entries stored
  // through data() become part of the index).
  void Resize(uint32_t count);
  void Release();

  bool allocated() const { return entries_ != nullptr; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  IndexEntry* data() { return entries_.get(); }
  const IndexEntry& operator[](uint32_t k) const { return entries_.get()[k]; }
  IndexEntry& operator[](uint32_t k) { return entries_.get()[k]; }
  const IndexEntry& back() const { return entries_.get()[size_ - 1]; }

 private:
  struct Free {
    void operator()(IndexEntry* p) const { std::free(p); }
  };
  // Plain heap memory, so that a growth can be a reallocation in place and
  // nothing is filled that no entry was stored in. IndexEntry is a trivially
  // copyable aggregate: the entries live in the memory as they are stored.
  bool Grow(uint32_t capacity);
  // Append's growth of a full array.
  bool GrowForAppend(uint32_t maxEntries);

  std::unique_ptr<IndexEntry, Free> entries_;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace jq

#endif  // JQ_CONTAINER_INDEXTABLE_H_
