// Damaged container files: the check of a finalized index at the open, the
// index rebuilt in memory when it fails (or when reading meets a record that
// does not hold up), the bytes a write-back may remove, and the stale
// sidecar of a finalized file.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "container/ContainerReader.h"
#include "container/IndexRebuilder.h"
#include "core/Results.h"
#include "format/ByteOrder.h"
#include "format/FrameTime.h"
#include "format/RecordChain.h"
#include "format/SidecarName.h"

namespace jq {
namespace {

// Entries looked at between the first and the last one when a finalized
// index is checked at the open: a bounded number of positioned reads,
// whatever the file's length.
constexpr uint32_t kSampledEntries = 14;

// A tail is looked at in blocks of this size.
constexpr size_t kTailBlock = 64 * 1024;

}  // namespace

void CContainerReader::CheckFinalized(const std::string& path, uint64_t fileSize) {
  if (!SampledIndexHolds(fileSize)) {
    // A finalized file is never written by an open: the rebuilt index lives
    // in memory only.
    RebuildIndex();
    return;
  }
  // A finalization whose process died after the header was written and
  // before the sidecar was deleted leaves the sidecar behind: it goes when
  // nobody writes the file.
  if (!HasSidecarName(path)) return;
  const std::string sidecar = SidecarNameFor(path);
  if (!fileSystem_.OpenStream(sidecar, StreamMode::kRead)) return;
  std::unique_ptr<CStream> claim = fileSystem_.OpenForRepair(path);
  if (claim) fileSystem_.Delete(sidecar);
}

bool CContainerReader::SampledIndexHolds(uint64_t fileSize) {
  if (!shared_) return false;
  // The index as the header gives it must lie inside the file, after the
  // frame data.
  const uint64_t indexOffset = header_.indexOffset;
  const uint32_t claimed = LoadLe32(headerBytes_ + 44);
  if (indexOffset < kContainerHeaderSize || indexOffset > fileSize ||
      static_cast<uint64_t>(claimed) * kIndexEntrySize > fileSize - indexOffset ||
      claimed != index_.size()) {
    return false;
  }
  const uint32_t n = index_.size();
  // No entry: no frame data either.
  if (n == 0) return indexOffset == kContainerHeaderSize;

  auto holds = [&](uint32_t k) {
    IndexEntry entry = index_[k];
    if (entry.IsFiller()) {
      // A filler stands for the record of the entry it repeats; one of its
      // own (a record too large for the size field) names that record with
      // size 0, and only its header is looked at.
      const uint32_t repeat = entry.RepeatCount();
      if (repeat <= k && !index_[k - repeat].IsFiller() &&
          index_[k - repeat].offset == entry.offset) {
        entry = index_[k - repeat];
      } else if (entry.RecordSize() != 0) {
        return false;
      }
    }
    if (entry.offset < kContainerHeaderSize ||
        static_cast<uint64_t>(entry.offset) + kFrameHeaderSize > dataEnd_) {
      return false;
    }
    uint8_t h[kFrameHeaderSize];
    size_t got = 0;
    if (!shared_->ReadAt(entry.offset, h, sizeof h, &got) || got != sizeof h) return false;
    if (!IsVideoBoundary(h)) return false;
    const FrameHeader header = FrameHeader::DecodeFrom(h);
    if (entry.IsFiller()) return header.RecordSize() > kMaxIndexedRecordSize;
    return header.RecordSize() == entry.RecordSize() &&
           static_cast<uint64_t>(entry.offset) + entry.RecordSize() <= dataEnd_ &&
           header.IsKey() == entry.HasKeyFlag();
  };
  if (!holds(0) || !holds(n - 1)) return false;
  for (uint32_t i = 1; i <= kSampledEntries && n > 2; ++i) {
    const uint32_t k =
        static_cast<uint32_t>(static_cast<uint64_t>(n - 1) * i / (kSampledEntries + 1));
    if (k > 0 && k < n - 1 && !holds(k)) return false;
  }
  return true;
}

void CContainerReader::RebuildIndex() {
  if (rebuilt_) return;
  rebuilt_ = true;
  // Whatever was read through the old index is read again.
  bufferedOffset_ = kNone;
  bufferedLength_ = 0;
  lastEntry_ = kNoEntry;
  runFrom_ = runEnd_ = kNoEntry;
  header_.entryCount = 0;
  if (!shared_ || !index_.Reset(std::min(kInitialIndexCapacity, maxEntries_))) return;
  CIndexRebuilder rebuilder(index_, *shared_, dataEnd_, maxEntries_);
  rebuilder.Scan();
  TakeRebuilt(rebuilder);
  // The key table of the old index is built again, from the new one, at the
  // next key-frame or backward read.
  keyFrames_.Clear();
}

void CContainerReader::TakeRebuilt(CIndexRebuilder& rebuilder) {
  skipped_ = std::move(rebuilder.skipped());
  const uint32_t count = index_.size();
  header_.videoCount = rebuilder.videoCount();
  header_.keyCount = rebuilder.keyCount();
  header_.maxRecordSize = rebuilder.maxRecordSize();
  header_.entryCount = count;
  header_.durationMs = ContainerDurationMs(count, header_.videoStandard);
}

bool CContainerReader::TailMayBeCut(CSharedFile& shared, uint64_t end, uint64_t fileSize) {
  if (end >= fileSize) return true;
  const uint64_t rest = fileSize - end;
  uint8_t h[kFrameHeaderSize];
  const size_t n = static_cast<size_t>(std::min<uint64_t>(rest, sizeof h));
  size_t got = 0;
  if (!shared.ReadAt(end, h, n, &got) || got != n) return false;
  // A torn last record: as much of a header as the file holds, or a whole
  // header whose payload the end of the file cuts short.
  if (n < kFrameHeaderSize) {
    if (RecordChainsTo(h, std::min(n, kChainPeekSize))) return true;
  } else if (IsRecordBoundary(h) && FrameHeader::DecodeFrom(h).RecordSize() > rest) {
    return true;
  }
  // The index of this data, left by a finalization or by a write-back that
  // was stopped: the write-back puts the index there again.
  IndexEntry first;
  uint8_t e[kIndexEntrySize];
  if (rest >= kIndexEntrySize && CIndexRebuilder::FirstEntryOf(shared, end, &first) &&
      shared.ReadAt(end, e, sizeof e, &got) && got == sizeof e) {
    const IndexEntry entry = IndexEntry::DecodeFrom(e);
    if (entry.offset == first.offset && entry.sizeAndFlags == first.sizeAndFlags) return true;
  }
  // Zeros: the tail a power cut leaves.
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(rest, kTailBlock)));
  for (uint64_t at = end; at < fileSize;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(fileSize - at, block.size()));
    if (!shared.ReadAt(at, block.data(), want, &got) || got != want) return false;
    if (std::any_of(block.begin(), block.begin() + static_cast<ptrdiff_t>(want),
                    [](uint8_t b) { return b != 0; })) {
      return false;
    }
    at += want;
  }
  return true;
}

int64_t CContainerReader::AfterSkipped(int64_t off) const {
  if (skipped_.empty()) return off;
  const auto it =
      std::lower_bound(skipped_.begin(), skipped_.end(), static_cast<uint64_t>(off),
                       [](const SkippedRange& range, uint64_t at) { return range.from < at; });
  if (it == skipped_.end() || it->from != static_cast<uint64_t>(off)) return off;
  return static_cast<int64_t>(it->to);
}

bool CContainerReader::EndsAtSkipped(uint64_t end) const {
  return !skipped_.empty() && AfterSkipped(static_cast<int64_t>(end)) != static_cast<int64_t>(end);
}

bool CContainerReader::KeyFlagMatches(int32_t k) {
  const IndexEntry& entry = index_[static_cast<uint32_t>(k)];
  if (entry.IsFiller() || entry.HasKeyFlag() == (record_[3] == kKeyFrameType)) return true;
  bufferedOffset_ = kNone;
  bufferedLength_ = 0;
  return false;
}

int32_t CContainerReader::AfterDamage(int32_t k, int64_t off, bool sequential) {
  if (!rebuilt_) return kDamagedRecord;
  const int32_t n = static_cast<int32_t>(header_.entryCount);
  if (!sequential) {
    // The entry's record is reported once; the next call takes the entry
    // after it, in the reading direction.
    if (forward_ == 0) {
      curIndex_ = k - 1;
    } else {
      curIndex_ = k + 1;
      if (keyFramesOnly_ == 0) reposition_ = true;
    }
    return kReadFailed;
  }
  // Sequentially: reading goes on at the record of the first entry after
  // the damaged bytes; the entries before it are passed over or become
  // placeholders as usual.
  int32_t j = std::max(k, 0);
  if (j < n && !index_[static_cast<uint32_t>(j)].IsFiller() &&
      index_[static_cast<uint32_t>(j)].offset == off) {
    curIndex_ = ++j;
  }
  while (j < n && (index_[static_cast<uint32_t>(j)].IsFiller() ||
                   static_cast<int64_t>(index_[static_cast<uint32_t>(j)].offset) <= off)) {
    ++j;
  }
  nextOffset_ = j < n ? static_cast<int64_t>(index_[static_cast<uint32_t>(j)].offset)
                      : static_cast<int64_t>(dataEnd_);
  return kReadFailed;
}

}  // namespace jq
