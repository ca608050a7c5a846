#include "container/IndexRebuilder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "format/ContainerHeader.h"
#include "format/FrameHeader.h"

namespace jq {
namespace {

// Sidecar entries are read in blocks of this many.
constexpr uint32_t kSidecarBlockEntries = 8192;

}  // namespace

CIndexRebuilder::CIndexRebuilder(CIndexTable& index, CSharedFile& dataFile, uint64_t dataSize,
                                 uint32_t maxEntries)
    : index_(index),
      dataFile_(dataFile),
      dataSize_(dataSize),
      maxEntries_(maxEntries),
      scanOffset_(kContainerHeaderSize) {}

bool CIndexRebuilder::SidecarEntryHolds(uint32_t k, uint64_t* prevEnd) const {
  const IndexEntry& entry = index_[k];
  if (entry.IsFiller()) {
    // A filler repeats the offset and size of the frame before the gap and
    // counts up from 1.
    if (k == 0) return false;
    const IndexEntry& before = index_[k - 1];
    return !entry.HasKeyFlag() && entry.offset == before.offset &&
           entry.RecordSize() == before.RecordSize() &&
           entry.RepeatCount() == before.RepeatCount() + 1;
  }
  uint64_t offset = entry.offset;
  uint64_t end = offset + entry.RecordSize();
  if (offset < *prevEnd || entry.RecordSize() < kFrameHeaderSize || end > dataSize_) return false;
  *prevEnd = end;
  return true;
}

bool CIndexRebuilder::RecordMatches(const IndexEntry& entry, uint32_t* frameNo) {
  uint8_t h[kFrameHeaderSize];
  size_t got = 0;
  if (!dataFile_.ReadAt(entry.offset, h, sizeof h, &got) || got != sizeof h) return false;
  FrameHeader header = FrameHeader::DecodeFrom(h);
  *frameNo = header.frameNo;
  return HasStartCode(h) && header.RecordSize() == entry.RecordSize();
}

bool CIndexRebuilder::LoadSidecar(CStream& sidecar) {
  if (!sidecar.Seek(0, SeekFrom::kEnd)) return true;
  int64_t length = sidecar.Tell();
  if (length <= 0 || !sidecar.Seek(0, SeekFrom::kBegin)) return true;
  // A trailing partial entry is ignored. The count is bounded by the
  // sidecar's own size and by the entry bound of a scan.
  uint64_t available = static_cast<uint64_t>(length) / kIndexEntrySize;
  uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(available, maxEntries_));

  // Filled by the reads before it is looked at: not zero-filled.
  std::unique_ptr<uint8_t[]> block(new uint8_t[kSidecarBlockEntries * kIndexEntrySize]);
  uint64_t prevEnd = kContainerHeaderSize;
  uint32_t kept = 0;
  bool holding = true;
  bool sized = true;
  while (holding && kept < count) {
    uint32_t want = std::min(count - kept, kSidecarBlockEntries);
    // The index grows as entries arrive and hold up, not to what the
    // sidecar's size claims: a sparse or garbage sidecar costs nothing.
    if (kept + want > index_.capacity()) {
      uint64_t grown = std::max<uint64_t>(kept + want, index_.capacity() + index_.capacity() / 2);
      if (!index_.Reserve(static_cast<uint32_t>(std::min<uint64_t>(grown, count)))) {
        sized = false;
        break;
      }
    }
    size_t got = sidecar.Read(block.get(), static_cast<size_t>(want) * kIndexEntrySize);
    uint32_t entries = static_cast<uint32_t>(got / kIndexEntrySize);
    for (uint32_t i = 0; i < entries; ++i) {
      index_.data()[kept] = IndexEntry::DecodeFrom(block.get() + i * kIndexEntrySize);
      if (!SidecarEntryHolds(kept, &prevEnd)) {
        holding = false;
        break;
      }
      ++kept;
    }
    if (entries < want) break;
  }

  // The scan picks up after a real entry: trailing fillers are dropped (the
  // scan makes them again from the frame that follows), and so is every
  // entry from the end whose record doesn't begin with its header.
  uint32_t lastFrameNo = 0;
  while (kept > 0 &&
         (index_[kept - 1].IsFiller() || !RecordMatches(index_[kept - 1], &lastFrameNo))) {
    --kept;
  }
  index_.Resize(kept);

  for (uint32_t k = 0; k < kept; ++k) {
    const IndexEntry& entry = index_[k];
    if (entry.HasKeyFlag()) ++keyCount_;
    if (!entry.IsFiller()) ++videoCount_;
    maxRecordSize_ = std::max(maxRecordSize_, entry.RecordSize());
  }
  if (kept > 0) {
    const IndexEntry& last = index_.back();
    scanOffset_ = static_cast<uint64_t>(last.offset) + last.RecordSize();
    // Entry numbers and frame numbers part ways where the numbering
    // restarted (no fillers): the scan goes on from the number the record
    // itself carries.
    prevFrameNo_ = lastFrameNo;
  }
  return sized;
}

void CIndexRebuilder::NoteRecordSize(uint64_t size) {
  maxRecordSize_ = static_cast<uint32_t>(std::max<uint64_t>(maxRecordSize_, size));
}

bool CIndexRebuilder::EnterVideo(uint64_t offset, uint32_t size, bool key, uint32_t frameNo,
                                 bool indexed) {
  // No fillers before the first entry: there is no frame to repeat.
  const uint32_t fillers = index_.size() > 0 ? FillersBetween(prevFrameNo_, frameNo) : 0u;
  const uint64_t entries = index_.size() + static_cast<uint64_t>(fillers) + 1u;
  if (entries > maxEntries_) return false;
  if (fillers > 0) {
    // Missing frame numbers repeat the last frame before the gap.
    IndexEntry last = index_.back();
    for (uint32_t k = 1; k <= fillers; ++k) {
      if (!index_.Append(IndexEntry::Filler(last, k), maxEntries_)) return false;
    }
  }
  IndexEntry entry = IndexEntry::ForRecord(static_cast<uint32_t>(offset), size, key);
  if (!indexed) {
    // The record's size can't be stored: its entry is one more filler after
    // the entry before it, so that key-frame reading passes over it and
    // forward reading takes it whole from the data. Without an entry before
    // it, the filler names the record itself, with size 0.
    if (index_.size() > 0) {
      const IndexEntry& last = index_.back();
      entry = IndexEntry::Filler(last, std::min(last.RepeatCount() + 1u, kMaxRepeatCount));
    } else {
      entry = {static_cast<uint32_t>(offset), kEntryRepeatUnit};
    }
  }
  if (!index_.Append(entry, maxEntries_)) return false;
  if (key && indexed) ++keyCount_;
  ++videoCount_;
  prevFrameNo_ = frameNo;
  return true;
}

bool CIndexRebuilder::ReadHeader(uint64_t offset, uint8_t* h) {
  if (offset < windowStart_ || offset + kFrameHeaderSize > windowStart_ + windowLength_) {
    if (window_.empty() && !window_.Reset(kScanWindow)) {
      // Without the window every header takes a read of its own.
      size_t got = 0;
      return dataFile_.ReadAt(offset, h, kFrameHeaderSize, &got) && got == kFrameHeaderSize;
    }
    windowStart_ = offset;
    windowLength_ = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kScanWindow, dataSize_ - offset));
    size_t got = 0;
    if (!dataFile_.ReadAt(offset, window_.data(), want, &got)) return false;
    windowLength_ = got;
    if (got < kFrameHeaderSize) return false;
  }
  std::memcpy(h, window_.data() + (offset - windowStart_), kFrameHeaderSize);
  return true;
}

void CIndexRebuilder::Scan() {
  if (!index_.allocated()) return;
  for (;;) {
    // Entries hold 32-bit offsets.
    if (scanOffset_ > UINT32_MAX || scanOffset_ + kFrameHeaderSize > dataSize_) return;
    uint8_t h[kFrameHeaderSize];
    if (!ReadHeader(scanOffset_, h)) return;
    // Zeros or garbage after a power cut are not frames.
    if (!HasStartCode(h)) return;
    FrameHeader header = FrameHeader::DecodeFrom(h);
    uint64_t size = header.RecordSize();
    // A record cut short by the end of the data is not a frame yet.
    if (scanOffset_ + size > dataSize_) return;
    if (header.IsAudio()) {
      NoteRecordSize(size);
      scanOffset_ += size;
      continue;
    }
    const bool indexed = size <= kMaxIndexedRecordSize;
    NoteRecordSize(size);
    if (!EnterVideo(scanOffset_, indexed ? static_cast<uint32_t>(size) : 0u, header.IsKey(),
                    header.frameNo, indexed)) {
      return;
    }
    scanOffset_ += size;
  }
}

}  // namespace jq
