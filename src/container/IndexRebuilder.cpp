#include "container/IndexRebuilder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "format/ContainerHeader.h"
#include "format/FrameHeader.h"
#include "format/RecordChain.h"

namespace jq {
namespace {

// Sidecar entries are read in blocks of this many.
constexpr uint32_t kSidecarBlockEntries = 8192;
// The zero tail is looked for backward in blocks of this size.
constexpr size_t kZeroTailBlock = 64 * 1024;

}  // namespace

CIndexRebuilder::CIndexRebuilder(CIndexTable& index, CSharedFile& dataFile, uint64_t dataSize,
                                 uint32_t maxEntries)
    : index_(index),
      dataFile_(dataFile),
      dataSize_(dataSize),
      maxEntries_(maxEntries),
      scanOffset_(kContainerHeaderSize),
      zeroTailStart_(dataSize) {}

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

  // Every real entry's record must hold up where the entry puts it, with
  // the entry's size and a type that matches its key flag; the first one
  // that doesn't ends the sidecar's part. The records lie in file order:
  // one pass through the read window.
  FindZeroTail();
  uint32_t lastFrameNo = 0;
  uint32_t lastReal = UINT32_MAX;
  for (uint32_t k = 0; k < kept; ++k) {
    const IndexEntry& entry = index_[k];
    if (entry.IsFiller()) continue;
    Candidate c;
    if (!Examine(entry.offset, true, &c) || !c.HoldsUp() || !c.header.IsVideo() ||
        c.size != entry.RecordSize() || c.header.IsKey() != entry.HasKeyFlag()) {
      kept = k;
      break;
    }
    lastFrameNo = c.header.frameNo;
    lastReal = k;
  }
  // The scan picks up after a real entry: trailing fillers are dropped (the
  // scan makes them again from the frame that follows).
  kept = lastReal == UINT32_MAX ? 0 : std::min(kept, lastReal + 1);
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

bool CIndexRebuilder::Fetch(uint64_t offset, uint8_t* dst, size_t n, bool reload) {
  if (offset >= windowStart_ && offset + n <= windowStart_ + windowLength_) {
    std::memcpy(dst, window_.data() + (offset - windowStart_), n);
    return true;
  }
  if (reload && (!window_.empty() || window_.Reset(kScanWindow))) {
    windowStart_ = offset;
    windowLength_ = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kScanWindow, dataSize_ - offset));
    size_t got = 0;
    if (!dataFile_.ReadAt(offset, window_.data(), want, &got)) return false;
    windowLength_ = got;
    if (got < n) return false;
    std::memcpy(dst, window_.data(), n);
    return true;
  }
  // Without the window (or off the walk's way) the bytes take a read of
  // their own.
  size_t got = 0;
  return dataFile_.ReadAt(offset, dst, n, &got) && got == n;
}

bool CIndexRebuilder::ReadHeader(uint64_t offset, uint8_t* h) {
  return Fetch(offset, h, kFrameHeaderSize, true);
}

bool CIndexRebuilder::FirstEntryOf(CSharedFile& file, uint64_t dataSize, IndexEntry* entry) {
  uint8_t h[kFrameHeaderSize];
  size_t got = 0;
  if (dataSize < kContainerHeaderSize + kFrameHeaderSize ||
      !file.ReadAt(kContainerHeaderSize, h, sizeof h, &got) || got != sizeof h ||
      !IsVideoBoundary(h)) {
    return false;
  }
  const FrameHeader header = FrameHeader::DecodeFrom(h);
  if (header.RecordSize() > kMaxIndexedRecordSize ||
      kContainerHeaderSize + header.RecordSize() > dataSize) {
    return false;
  }
  *entry = IndexEntry::ForRecord(static_cast<uint32_t>(kContainerHeaderSize),
                                 static_cast<uint32_t>(header.RecordSize()), header.IsKey());
  return true;
}

void CIndexRebuilder::FindZeroTail() {
  if (zeroTailKnown_) return;
  zeroTailKnown_ = true;
  firstEntryKnown_ = FirstEntryOf(dataFile_, dataSize_, &firstEntry_);
  zeroTailStart_ = dataSize_;
  std::vector<uint8_t> block(kZeroTailBlock);
  uint64_t top = dataSize_;
  while (top > kContainerHeaderSize) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(kZeroTailBlock, top - kContainerHeaderSize));
    size_t got = 0;
    // A read error leaves the tail at the end: nothing counts as zeros.
    if (!dataFile_.ReadAt(top - n, block.data(), n, &got) || got != n) return;
    for (size_t i = n; i > 0; --i) {
      if (block[i - 1] != 0) {
        zeroTailStart_ = top - n + i;
        return;
      }
    }
    top -= n;
    zeroTailStart_ = top;
  }
}

bool CIndexRebuilder::ChainsAt(uint64_t end, bool ahead) {
  // Nothing but zeros follows: the end of what was written.
  if (end >= zeroTailStart_) return true;
  uint8_t next[kIndexEntrySize];
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kChainPeekSize, dataSize_ - end));
  if (!Fetch(end, next, n, ahead)) return false;
  if (RecordChainsTo(next, n)) return true;
  // The index of this data follows: the data ended here.
  if (!firstEntryKnown_ || dataSize_ - end < kIndexEntrySize ||
      !Fetch(end, next, kIndexEntrySize, false)) {
    return false;
  }
  const IndexEntry entry = IndexEntry::DecodeFrom(next);
  return entry.offset == firstEntry_.offset && entry.sizeAndFlags == firstEntry_.sizeAndFlags;
}

bool CIndexRebuilder::Examine(uint64_t offset, bool ahead, Candidate* c) {
  uint8_t h[kFrameHeaderSize];
  if (!ReadHeader(offset, h)) return false;
  c->header = FrameHeader::DecodeFrom(h);
  c->size = c->header.RecordSize();
  c->opens = IsRecordBoundary(h);
  c->fits = c->opens && offset + c->size <= dataSize_;
  c->chains = c->fits && ChainsAt(offset + c->size, ahead);
  return true;
}

bool CIndexRebuilder::LengthLeadsTo(uint64_t at, uint64_t to) {
  uint8_t h[kFrameHeaderSize];
  if (at + kFrameHeaderSize > to || !Fetch(at, h, sizeof h, false)) return false;
  return at + FrameHeader::DecodeFrom(h).RecordSize() == to;
}

bool CIndexRebuilder::Resync(uint64_t from, uint64_t* found) {
  uint64_t pos = from;
  while (pos <= UINT32_MAX && pos + kFrameHeaderSize <= dataSize_) {
    uint8_t first[kFrameHeaderSize];
    // Moves the window to `pos`, unless it holds the bytes there already.
    if (!Fetch(pos, first, sizeof first, true)) return false;
    const uint8_t* p = window_.empty() ? nullptr : window_.data() + (pos - windowStart_);
    const size_t available =
        p != nullptr ? static_cast<size_t>(windowStart_ + windowLength_ - pos) : sizeof first;
    if (p == nullptr) p = first;
    // Candidates i = 0 ... last: a whole header lies in the window.
    const size_t last = available - kFrameHeaderSize;
    size_t i = 0;
    while (i <= last) {
      const void* one = std::memchr(p + i + 2, 1, last - i + 1);
      if (one == nullptr) break;
      const size_t j = static_cast<size_t>(static_cast<const uint8_t*>(one) - p) - 2;
      Candidate c;
      // The candidate's own header lies in the window; its chain is looked
      // at with a read of its own, leaving the window where it is.
      if (IsRecordBoundary(p + j)) {
        if (!Examine(pos + j, false, &c)) return false;
        if (c.HoldsUp()) {
          *found = pos + j;
          return true;
        }
      }
      i = j + 1;
    }
    pos += last + 1;
  }
  return false;
}

bool CIndexRebuilder::Take(uint64_t offset, const Candidate& c) {
  NoteRecordSize(c.size);
  if (!c.header.IsVideo()) return true;
  const bool indexed = c.size <= kMaxIndexedRecordSize;
  return EnterVideo(offset, indexed ? static_cast<uint32_t>(c.size) : 0u, c.header.IsKey(),
                    c.header.frameNo, indexed);
}

void CIndexRebuilder::Scan() {
  if (!index_.allocated()) return;
  FindZeroTail();
  for (;;) {
    // Entries hold 32-bit offsets.
    if (scanOffset_ > UINT32_MAX || scanOffset_ + kFrameHeaderSize > dataSize_) return;
    // Nothing but zeros is left: what a power cut leaves after the data.
    if (scanOffset_ >= zeroTailStart_) return;
    Candidate c;
    if (!Examine(scanOffset_, true, &c)) return;
    if (c.HoldsUp()) {
      if (!Take(scanOffset_, c)) return;
      scanOffset_ += c.size;
      continue;
    }
    // Damage, or a record cut short by the end of the data: the walk goes
    // on at the next record that holds up, if there is one.
    uint64_t found = 0;
    if (!Resync(scanOffset_ + 1, &found)) return;
    uint64_t from = scanOffset_;
    if (c.fits && LengthLeadsTo(scanOffset_ + c.size, found)) {
      // Only the header after this record is damaged: its length still
      // leads to the record found, so this one's length was right.
      if (!Take(scanOffset_, c)) return;
      from = scanOffset_ + c.size;
    }
    if (skipped_.size() >= kMaxSkippedRanges) return;
    skipped_.push_back(SkippedRange{from, found});
    scanOffset_ = found;
  }
}

}  // namespace jq
