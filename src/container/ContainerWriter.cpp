#include "container/ContainerWriter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "format/ByteOrder.h"
#include "format/FrameHeader.h"
#include "format/FrameTime.h"
#include "format/NtscType.h"
#include "format/SidecarName.h"

namespace jq {
namespace {

// Entries encoded per write when the index goes out at finalization.
constexpr uint32_t kIndexChunk = 4096;

}  // namespace

CContainerWriter::CContainerWriter(CFileSystem& fileSystem)
    : fileSystem_(fileSystem), header_(ContainerHeader::Defaults()) {}

CContainerWriter::~CContainerWriter() { Finalize(); }

int32_t CContainerWriter::Open(const char* name) {
  Finalize();
  indexCapacity_ = kInitialIndexCapacity;
  index_.reset(new (std::nothrow) IndexEntry[kInitialIndexCapacity]);
  bytesWritten_ = 0;
  keyCount_ = audioCount_ = videoCount_ = entryCount_ = 0;
  prevFrameNo_ = baseFrameNo_ = curFrameNo_ = 0;
  durationMs_ = maxRecordSize_ = 0;
  header_ = ContainerHeader::Defaults();
  headerWritten_ = false;
  if (name == nullptr || !index_) {
    index_.reset();
    return 0;
  }
  dataFile_ = fileSystem_.OpenStream(name, StreamMode::kCreate);
  if (!dataFile_) {
    index_.reset();
    return 0;
  }
  // Without "mp6" in the name the sidecar name would be the data file's own:
  // such a file goes without sidecar rather than being opened twice.
  sidecarName_ = SidecarNameFor(name);
  if (HasSidecarName(name)) {
    sidecarFile_ = fileSystem_.OpenStream(sidecarName_, StreamMode::kCreate);
  }
  return 1;
}

int32_t CContainerWriter::WriteHeader(const uint8_t* frame, uint32_t length, uint32_t videoParam,
                                      uint32_t audioParam) {
  if (!dataFile_ || frame == nullptr || length < kFrameHeaderSize) return 0;
  if (frame[3] != kKeyFrameType) return 0;

  ContainerHeader header = ContainerHeader::Defaults();
  header.stream.typeCode = static_cast<uint8_t>(videoParam);  // type code
  header.stream.typeCopy = static_cast<uint8_t>(videoParam);  // its copy
  header.stream.value = static_cast<uint16_t>(audioParam);    // the audio value
  header.videoStandard = static_cast<uint32_t>(IsNtscType(static_cast<int32_t>(videoParam)));
  header_ = header;

  uint8_t bytes[kContainerHeaderSize];
  header_.EncodeTo(bytes);
  if (dataFile_->Write(bytes, sizeof bytes) != sizeof bytes) return 0;

  baseFrameNo_ = prevFrameNo_ = LoadLe32(frame + 8);
  bytesWritten_ += kContainerHeaderSize;
  headerWritten_ = true;
  return 1;
}

bool CContainerWriter::MakeRoomForEntry() {
  if (entryCount_ < indexCapacity_) return true;
  indexCapacity_ += kIndexGrowth;
  std::unique_ptr<IndexEntry[]> grown(new (std::nothrow) IndexEntry[indexCapacity_]);
  if (!grown) return false;
  std::copy(index_.get(), index_.get() + entryCount_, grown.get());
  index_ = std::move(grown);
  return true;
}

void CContainerWriter::StoreEntry(const IndexEntry& entry) {
  const uint32_t p = entryCount_;
  index_[p] = entry;
  if (p < kSidecarGroup || p % kSidecarGroup != 0 || !sidecarFile_) return;
  // The group must never point at bytes the data file does not hold yet:
  // hand the frame data to the system first, then the entries.
  dataFile_->Flush();
  uint8_t group[kSidecarGroup * kIndexEntrySize];
  for (uint32_t i = 0; i < kSidecarGroup; ++i) {
    index_[p - kSidecarGroup + i].EncodeTo(group + i * kIndexEntrySize);
  }
  sidecarFile_->Write(group, sizeof group);
  sidecarFile_->Flush();
}

int32_t CContainerWriter::Append(const uint8_t* frame, uint32_t length, uint32_t* outBytes) {
  CScopedLock hold(lock_);
  if (frame == nullptr || length == 0 || !dataFile_) return 0;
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

  if (length > maxRecordSize_) maxRecordSize_ = length;

  if (!video) {
    const size_t written = dataFile_->Write(frame, length);
    bytesWritten_ += written;
    ++audioCount_;
    if (outBytes != nullptr) *outBytes = static_cast<uint32_t>(bytesWritten_);
    return static_cast<int32_t>(written);
  }

  curFrameNo_ = frameNo;
  const bool key = type == kKeyFrameType;
  if (!MakeRoomForEntry()) return -1;

  if (gap > 0) {
    const IndexEntry last = index_[entryCount_ - 1];
    for (uint32_t k = 1; k <= static_cast<uint32_t>(gap); ++k) {
      if (!MakeRoomForEntry()) return -1;
      StoreEntry(IndexEntry::Filler(last, k));
      ++entryCount_;
    }
  }

  // Counted only once the frame has its entry: an index that cannot grow
  // writes nothing and counts nothing.
  if (key) ++keyCount_;
  StoreEntry(IndexEntry::ForRecord(static_cast<uint32_t>(bytesWritten_), length, key));

  // The record goes out with its frame number counted from the file's first
  // key frame.
  uint8_t head[kFrameHeaderSize];
  std::memcpy(head, frame, kFrameHeaderSize);
  StoreLe32(head + 8, curFrameNo_ - baseFrameNo_);
  size_t written = dataFile_->Write(head, kFrameHeaderSize);
  if (written == kFrameHeaderSize && length > kFrameHeaderSize) {
    written += dataFile_->Write(frame + kFrameHeaderSize, length - kFrameHeaderSize);
  }

  bytesWritten_ += written;
  if (outBytes != nullptr) *outBytes = static_cast<uint32_t>(bytesWritten_);
  if (written != length) {
    // A record cut short is no frame: its entry is withdrawn, so that the
    // index never names bytes the file does not hold (the index that
    // finalization writes goes after the partial bytes).
    if (key) --keyCount_;
    return static_cast<int32_t>(written);
  }
  prevFrameNo_ = curFrameNo_;
  ++videoCount_;
  ++entryCount_;
  return static_cast<int32_t>(written);
}

int32_t CContainerWriter::Finalize() {
  CScopedLock hold(lock_);
  if (!dataFile_) return 0;

  // The index, right after the frame data.
  uint64_t entriesWritten = 0;
  uint8_t chunk[kIndexChunk * kIndexEntrySize];
  for (uint32_t at = 0; at < entryCount_; at += kIndexChunk) {
    const uint32_t n = std::min(kIndexChunk, entryCount_ - at);
    for (uint32_t i = 0; i < n; ++i) index_[at + i].EncodeTo(chunk + i * kIndexEntrySize);
    const size_t written = dataFile_->Write(chunk, n * kIndexEntrySize);
    entriesWritten += written / kIndexEntrySize;
    if (written != n * kIndexEntrySize) break;
  }

  durationMs_ = ContainerDurationMs(entryCount_, header_.videoStandard);
  header_.videoCount = videoCount_;
  header_.keyCount = keyCount_;
  header_.maxRecordSize = maxRecordSize_;
  header_.entryCount = entryCount_;
  header_.durationMs = durationMs_;
  header_.indexSize = entryCount_ * static_cast<uint32_t>(kIndexEntrySize);
  header_.indexOffset = bytesWritten_;
  header_.fileEnd = bytesWritten_ + entriesWritten * kIndexEntrySize;
  uint8_t bytes[kContainerHeaderSize];
  header_.EncodeTo(bytes);
  dataFile_->Seek(0, SeekFrom::kBegin);
  dataFile_->Write(bytes, sizeof bytes);

  index_.reset();
  CloseFiles();
  return 1;
}

void CContainerWriter::CloseFiles() {
  if (dataFile_) dataFile_->Flush();
  dataFile_.reset();
  const bool hadSidecar = sidecarFile_ != nullptr;
  sidecarFile_.reset();
  if (hadSidecar) fileSystem_.Delete(sidecarName_);
}

}  // namespace jq
