#include "container/ContainerWriter.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>

#include "container/ContainerFinish.h"
#include "container/IndexRebuilder.h"
#include "format/ByteOrder.h"
#include "format/FrameHeader.h"
#include "format/FrameTime.h"
#include "format/NtscType.h"
#include "format/SidecarName.h"

namespace jq {

const uint32_t CContainerWriter::kMaxEntries = kMaxScannedEntries;

CContainerWriter::CContainerWriter(CFileSystem& fileSystem, uint32_t initialIndexCapacity,
                                   uint32_t maxEntries)
    : fileSystem_(fileSystem),
      initialIndexCapacity_(std::max(initialIndexCapacity, uint32_t{1})),
      maxEntries_(maxEntries),
      header_(ContainerHeader::Defaults()) {}

CContainerWriter::~CContainerWriter() { Finalize(); }

bool CContainerWriter::Open(const char* name) {
  Finalize();
  const bool indexHeld = index_.Reset(initialIndexCapacity_);
  bytesWritten_ = 0;
  keyCount_ = audioCount_ = videoCount_ = entryCount_ = 0;
  prevFrameNo_ = baseFrameNo_ = curFrameNo_ = 0;
  durationMs_ = maxRecordSize_ = 0;
  header_ = ContainerHeader::Defaults();
  headerWritten_ = false;
  failed_ = unflushed_ = sidecarBroken_ = false;
  flushedBytes_ = 0;
  pendingEnds_.clear();
  groupsSent_ = groupsDueTo_ = 0;
  if (name == nullptr || !indexHeld) {
    index_.Release();
    return false;
  }
  dataFile_ = fileSystem_.OpenStream(name, StreamMode::kCreate);
  if (!dataFile_) {
    index_.Release();
    return false;
  }
  // Without "mp6" in the name the sidecar name would be the data file's own:
  // such a file goes without sidecar rather than being opened twice.
  sidecarName_ = SidecarNameFor(name);
  if (HasSidecarName(name)) {
    sidecarFile_ = fileSystem_.OpenStream(sidecarName_, StreamMode::kCreate);
  }
  return true;
}

bool CContainerWriter::WriteHeader(const uint8_t* frame, uint32_t length, uint32_t videoParam,
                                   uint32_t audioParam) {
  if (!dataFile_ || frame == nullptr || length < kFrameHeaderSize) return false;
  if (frame[3] != kKeyFrameType) return false;

  ContainerHeader header = ContainerHeader::Defaults();
  header.stream.typeCode = static_cast<uint8_t>(videoParam);  // type code
  header.stream.typeCopy = static_cast<uint8_t>(videoParam);  // its copy
  header.stream.value = static_cast<uint16_t>(audioParam);    // the audio value
  header.videoStandard = static_cast<uint32_t>(IsNtscType(static_cast<int32_t>(videoParam)));
  header_ = header;

  uint8_t bytes[kContainerHeaderSize];
  header_.EncodeTo(bytes);
  if (failed_ || WriteData(bytes, sizeof bytes) != sizeof bytes) return false;
  bytesWritten_ += kContainerHeaderSize;
  // Out to the system at once: a file left with nothing but its header
  // still opens (with no frames) after a crash.
  if (!FlushDataLocked()) {
    bytesWritten_ = 0;
    return false;
  }

  baseFrameNo_ = prevFrameNo_ = LoadLe32(frame + 8);
  headerWritten_ = true;
  return true;
}

size_t CContainerWriter::WriteData(const void* bytes, size_t size) {
  const size_t written = dataFile_->Write(bytes, size);
  if (written != size) failed_ = true;
  unflushed_ = true;
  return written;
}

bool CContainerWriter::QueueRecord(const uint8_t* frame, uint32_t length, const uint8_t* head) {
  if (!queue_.HasRoom(head != nullptr ? kFrameHeaderSize : 0) && !WriteQueued()) return false;
  if (head == nullptr) {
    queue_.Lend(frame, length);
  } else {
    queue_.Copy(head, kFrameHeaderSize);
    queue_.Lend(frame + kFrameHeaderSize, length - kFrameHeaderSize);
  }
  return true;
}

bool CContainerWriter::WriteQueued() {
  if (failed_) {
    queue_.Clear();
    return false;
  }
  if (queue_.empty()) return true;
  const size_t want = queue_.bytes();
  unflushed_ = true;
  if (queue_.WriteTo(*dataFile_) != want) {
    failed_ = true;
    return false;
  }
  return true;
}

void CContainerWriter::BeginLending() {
  CScopedLock hold(lock_);
  assert(!lending_ && queue_.empty());
  lending_ = true;
}

bool CContainerWriter::EndLending() {
  CScopedLock hold(lock_);
  lending_ = false;
  if (!dataFile_) {
    queue_.Clear();
    return !failed_;
  }
  return WriteQueued();
}

bool CContainerWriter::FlushDataLocked() {
  if (!WriteQueued()) return false;
  if (!unflushed_) return true;
  if (!dataFile_->Flush()) {
    failed_ = true;
    return false;
  }
  unflushed_ = false;
  flushedBytes_ = bytesWritten_;
  pendingEnds_.clear();
  return true;
}

bool CContainerWriter::FlushData() {
  CScopedLock hold(lock_);
  if (!dataFile_) return !failed_;
  if (!FlushDataLocked()) return false;
  WriteGroups();
  return true;
}

bool CContainerWriter::MakeRoomForEntries(uint64_t count) {
  while (uint64_t{entryCount_} + count > index_.capacity()) {
    // The first step is kIndexGrowthEntries; after that each step doubles
    // the room gained beyond the first array, so that the copies of a long
    // recording add up to a constant cost per entry.
    const uint32_t capacity = index_.capacity();
    const uint32_t step =
        std::max(kIndexGrowthEntries, capacity - std::min(capacity, initialIndexCapacity_));
    if (capacity > UINT32_MAX - step || !index_.GrowTo(capacity + step)) return false;
  }
  return true;
}

bool CContainerWriter::NoteRecordEnd() {
  try {
    pendingEnds_.push_back(static_cast<uint32_t>(bytesWritten_));
    return true;
  } catch (const std::bad_alloc&) {
    // The list only has to name the whole records since the last flush: a
    // flush empties it.
    return FlushDataLocked();
  }
}

bool CContainerWriter::StoreEntry(const IndexEntry& entry) {
  const uint32_t p = entryCount_;
  index_[p] = entry;
  if (p < kSidecarGroup || p % kSidecarGroup != 0 || !sidecarFile_ || sidecarBroken_) return true;
  // The entries before p form whole groups now; in a lending window their
  // write waits for the window's records (WriteDueGroups).
  groupsDueTo_ = p;
  if (lending_) return true;
  // The group must never point at bytes the data file does not hold yet:
  // hand the frame data to the system first, then the entries.
  if (!FlushDataLocked()) return false;
  WriteGroups();
  return true;
}

void CContainerWriter::WriteGroups() {
  constexpr uint32_t kGroupsPerWrite = 16;
  uint8_t groups[kGroupsPerWrite * kSidecarGroup * kIndexEntrySize];
  while (groupsSent_ < groupsDueTo_ && !sidecarBroken_) {
    const uint32_t count = std::min(groupsDueTo_ - groupsSent_, kGroupsPerWrite * kSidecarGroup);
    for (uint32_t i = 0; i < count; ++i) {
      index_[groupsSent_ + i].EncodeTo(groups + i * kIndexEntrySize);
    }
    // A group that did not get out whole ends the sidecar: a later group
    // would stand at the wrong entry numbers. What it holds so far is valid.
    const size_t bytes = size_t{count} * kIndexEntrySize;
    if (sidecarFile_->Write(groups, bytes) != bytes || !sidecarFile_->Flush()) {
      sidecarBroken_ = true;
    }
    groupsSent_ += count;
  }
  if (sidecarBroken_) groupsSent_ = groupsDueTo_;
}

bool CContainerWriter::WriteDueGroups() {
  CScopedLock hold(lock_);
  if (!dataFile_ || groupsSent_ == groupsDueTo_) return !failed_;
  if (!FlushDataLocked()) return false;
  WriteGroups();
  return true;
}

int32_t CContainerWriter::Append(const uint8_t* frame, uint32_t length, uint32_t* outBytes) {
  CScopedLock hold(lock_);
  if (frame == nullptr || length == 0 || !dataFile_ || failed_) return 0;
  // Every file starts with its header and a key frame.
  if (!headerWritten_ || length < kFrameHeaderSize) return 0;
  const uint8_t type = frame[3];
  const bool video = type != kAudioFrameType;
  if (video && length > kMaxIndexedRecordSize) return 0;

  // Fillers for 1 to 999 missing frame numbers after a known entry (the
  // file's first frame included). A larger jump, or a number at or below the
  // previous one, is a restart of the numbering: the frame is entered without
  // fillers. A repair of the file builds its index by the same rule.
  uint32_t frameNo = 0;
  int32_t gap = 0;
  if (video) {
    frameNo = LoadLe32(frame + 8);
    if (entryCount_ != 0) gap = static_cast<int32_t>(FillersBetween(prevFrameNo_, frameNo));
  }
  const uint64_t newEntries = video ? 1u + static_cast<uint32_t>(gap) : 0u;
  if (bytesWritten_ + length + kIndexEntrySize * (entryCount_ + newEntries) > kMaxFileSize) {
    return 0;
  }
  // An index a repair's scan could not rebuild whole ends the file as its
  // size does: a crash must never leave a file whose repair loses frames.
  if (entryCount_ + newEntries > maxEntries_) return 0;

  if (length > maxRecordSize_) maxRecordSize_ = length;

  if (!video) {
    size_t written = length;
    if (lending_) {
      if (!QueueRecord(frame, length, nullptr)) return 0;
    } else {
      written = WriteData(frame, length);
    }
    if (written != length) return static_cast<int32_t>(written);
    bytesWritten_ += written;
    if (!NoteRecordEnd()) return 0;
    ++audioCount_;
    if (outBytes != nullptr) *outBytes = static_cast<uint32_t>(bytesWritten_);
    return static_cast<int32_t>(written);
  }

  curFrameNo_ = frameNo;
  const bool key = type == kKeyFrameType;
  // Room for the fillers and the frame's own entry before any is stored: an
  // index that cannot grow writes nothing and counts nothing.
  if (!MakeRoomForEntries(newEntries)) return -1;

  if (gap > 0) {
    const IndexEntry last = index_[entryCount_ - 1];
    for (uint32_t k = 1; k <= static_cast<uint32_t>(gap); ++k) {
      // A failed flush before a group: fillers without the frame after them
      // are dropped at finalization.
      if (!StoreEntry(IndexEntry::Filler(last, k))) return 0;
      ++entryCount_;
    }
  }

  // Counted only once the frame has its entry.
  if (!StoreEntry(IndexEntry::ForRecord(static_cast<uint32_t>(bytesWritten_), length, key))) {
    return 0;
  }
  if (key) ++keyCount_;

  // The record goes out with its frame number counted from the file's first
  // key frame.
  uint8_t head[kFrameHeaderSize];
  std::memcpy(head, frame, kFrameHeaderSize);
  StoreLe32(head + 8, curFrameNo_ - baseFrameNo_);
  size_t written = 0;
  if (lending_) {
    // A frame numbered as the file stores it goes out as it lies.
    if (QueueRecord(frame, length, baseFrameNo_ != 0 ? head : nullptr)) written = length;
  } else {
    written = WriteData(head, kFrameHeaderSize);
    if (written == kFrameHeaderSize && length > kFrameHeaderSize) {
      written += WriteData(frame + kFrameHeaderSize, length - kFrameHeaderSize);
    }
  }

  if (written != length) {
    // A record cut short is no frame: its entry is withdrawn, so that the
    // index never names bytes the file does not hold. The byte count stays
    // at the last whole record; finalization measures what the file holds.
    if (key) --keyCount_;
    return static_cast<int32_t>(written);
  }
  bytesWritten_ += written;
  if (!NoteRecordEnd()) return 0;
  if (outBytes != nullptr) *outBytes = static_cast<uint32_t>(bytesWritten_);
  prevFrameNo_ = curFrameNo_;
  ++videoCount_;
  ++entryCount_;
  return static_cast<int32_t>(written);
}

bool CContainerWriter::Finalize() {
  CScopedLock hold(lock_);
  if (!dataFile_) return false;

  assert(!lending_);
  bool finished = false;
  if (WriteQueued()) {
    // The index goes right after the frame data, where the stream stands.
    finished = Finish(entryCount_, false);
    if (!finished) failed_ = true;
  }
  if (!finished) finished = FinishAfterFailure();

  index_.Release();
  CloseFiles(finished);
  return true;
}

bool CContainerWriter::Finish(uint32_t count, bool cut) {
  index_.Resize(count);
  durationMs_ = ContainerDurationMs(count, header_.videoStandard);
  header_.videoCount = videoCount_;
  header_.keyCount = keyCount_;
  header_.maxRecordSize = maxRecordSize_;
  header_.entryCount = count;
  header_.durationMs = durationMs_;
  header_.indexSize = count * static_cast<uint32_t>(kIndexEntrySize);
  header_.indexOffset = bytesWritten_;
  header_.fileEnd = bytesWritten_ + static_cast<uint64_t>(count) * kIndexEntrySize;
  uint8_t bytes[kContainerHeaderSize];
  header_.EncodeTo(bytes);
  return FinishContainer(*dataFile_, index_, bytesWritten_, bytes, cut);
}

bool CContainerWriter::FinishAfterFailure() {
  // Until the file is measured, only what was flushed is known to be in it.
  const uint64_t written = bytesWritten_;
  bytesWritten_ = flushedBytes_;
  if (!headerWritten_) {
    // Part of a header and no frame: the file is left empty rather than
    // looking like a damaged one.
    bytesWritten_ = 0;
    dataFile_->Truncate(0);
    return false;
  }
  // What the file holds: a failed write or flush leaves an unknown part of
  // the buffered bytes in it, and the rest is gone.
  if (!dataFile_->Seek(0, SeekFrom::kEnd)) return false;
  const int64_t size = dataFile_->Tell();
  if (size < 0) return false;
  const uint64_t held = std::min<uint64_t>(static_cast<uint64_t>(size), written);

  // The end of the last whole record in it: the last flush was at a record
  // boundary, and so is the end of every record written after it.
  uint64_t end = flushedBytes_ <= held ? flushedBytes_ : 0;
  for (uint32_t recordEnd : pendingEnds_) {
    if (recordEnd <= held) end = std::max<uint64_t>(end, recordEnd);
  }
  uint32_t kept = entryCount_;
  while (kept > 0 && (index_[kept - 1].IsFiller() ||
                      uint64_t{index_[kept - 1].offset} + index_[kept - 1].RecordSize() > held)) {
    --kept;
  }
  if (kept > 0) {
    end =
        std::max<uint64_t>(end, uint64_t{index_[kept - 1].offset} + index_[kept - 1].RecordSize());
  }
  bytesWritten_ = end;
  if (end < kContainerHeaderSize) return false;

  keyCount_ = videoCount_ = 0;
  for (uint32_t k = 0; k < kept; ++k) {
    if (index_[k].IsKey()) ++keyCount_;
    if (!index_[k].IsFiller()) ++videoCount_;
  }
  entryCount_ = kept;
  // The index over whatever partial bytes follow the last whole record (a
  // torn record of this writer's own), the file cut after it.
  return dataFile_->Seek(static_cast<int64_t>(end), SeekFrom::kBegin) && Finish(kept, true);
}

void CContainerWriter::CloseFiles(bool finished) {
  // A close that reports an error may have lost the last bytes: the file is
  // then left for repair, with its sidecar.
  if (!dataFile_->Close()) {
    failed_ = true;
    finished = false;
  }
  dataFile_.reset();
  const bool hadSidecar = sidecarFile_ != nullptr;
  sidecarFile_.reset();
  // Without a header the file holds nothing to repair, and neither does its
  // sidecar.
  if (hadSidecar && (finished || !headerWritten_)) fileSystem_.Delete(sidecarName_);
}

}  // namespace jq
