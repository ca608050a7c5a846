#include "container/ContainerReader.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <vector>

#include "container/ContainerFinish.h"
#include "container/IndexRebuilder.h"
#include "core/Results.h"
#include "format/ByteOrder.h"
#include "format/FrameTime.h"
#include "format/RecordChain.h"
#include "format/SidecarName.h"

namespace jq {
namespace {

// A frame buffer keeps this much room beyond the record it was sized for.
constexpr uint64_t kFrameBufferSlack = 100;
// The largest record read without an index entry; a length beyond it is
// taken as damage, not as a frame worth allocating for.
constexpr uint64_t kMaxSequentialRecord = kMaxUnindexedRecordSize;
// Index entries are read and written in blocks of this many.
constexpr uint32_t kIndexBlockEntries = 8192;
// Forward reading through all records reads the frame data in blocks of this
// size into the window, at the page boundary kWindowLead bytes into it; the
// tail of a record cut by a block's end is moved in front of that boundary.
constexpr size_t kWindowBlock = 256 * 1024;
constexpr size_t kWindowLead = 64 * 1024;

constexpr uint64_t kDataStart = kContainerHeaderSize;

// Puts the fields that a repair recomputes (offsets 32 to 71) into `p`,
// leaving every other byte as the file had it.
void PatchRebuiltFields(const ContainerHeader& h, uint8_t* p) {
  StoreLe32(p + 32, h.videoCount);
  StoreLe32(p + 36, h.keyCount);
  StoreLe32(p + 40, h.maxRecordSize);
  StoreLe32(p + 44, h.entryCount);
  StoreLe32(p + 48, h.durationMs);
  StoreLe32(p + 52, h.indexSize);
  StoreLe64(p + 56, h.indexOffset);
  StoreLe64(p + 64, h.fileEnd);
}

}  // namespace

CContainerReader::CContainerReader(CFileSystem& fileSystem, uint32_t maxEntries)
    : fileSystem_(fileSystem),
      maxEntries_(maxEntries),
      header_(ContainerHeader::Defaults()),
      framePeriodMs_(kPalFramePeriodMs) {
  header_.EncodeTo(headerBytes_);
}

CContainerReader::~CContainerReader() { Close(); }

int32_t CContainerReader::OpenList(const char* const* paths, int32_t count, uint32_t* outSeconds) {
  if (count < 1 || paths == nullptr) return kNothingOpen;
  positionMs_ = 0;
  int32_t result = Open(paths[0]);
  if (result != kOk) return result;
  if (outSeconds != nullptr) *outSeconds = header_.durationMs / 1000;
  framePeriodMs_ = ContainerFramePeriodMs(header_.videoStandard);
  return kOk;
}

int32_t CContainerReader::Open(const char* pathText) {
  Close();
  if (pathText == nullptr) return kCannotOpen;
  const std::string path(pathText);

  std::unique_ptr<CSharedFile> shared;
  int64_t size = 0;
  int32_t result = ReadHeader(path, &shared, &size);
  if (result == kOk && header_.indexOffset == 0) {
    // An unfinished file. Its repair may be written back only when no one
    // writes the file (a recorder still recording it); the claim that
    // answers this keeps every new writer out until the write-back is done,
    // so a recording that starts meanwhile cannot receive the old index.
    std::unique_ptr<CStream> repair = fileSystem_.OpenForRepair(path);
    // Under the claim the file is read again: a recording may have finished
    // it, or started anew, since the first look.
    if (repair) result = ReadHeader(path, &shared, &size);
    if (result == kOk && header_.indexOffset == 0) {
      result = OpenUnfinished(path, *shared, static_cast<uint64_t>(size), std::move(repair));
    }
  }
  const bool finalized = result == kOk && !dataFile_;
  if (finalized) result = OpenFinalized(path, static_cast<uint64_t>(size));
  if (result != kOk) {
    Close();
    return result;
  }
  shared_ = std::move(shared);
  if (finalized) CheckFinalized(path, static_cast<uint64_t>(size));
  // Records are read through the shared handle from here on.
  dataFile_.reset();
  bufferedOffset_ = kNone;
  reposition_ = true;
  return kOk;
}

int32_t CContainerReader::ReadHeader(const std::string& path, std::unique_ptr<CSharedFile>* shared,
                                     int64_t* size) {
  *shared = fileSystem_.OpenShared(path);
  size_t got = 0;
  if (!*shared || !(*shared)->ReadAt(0, headerBytes_, sizeof headerBytes_, &got) ||
      got != sizeof headerBytes_) {
    return kCannotOpen;
  }
  header_ = ContainerHeader::DecodeFrom(headerBytes_);
  // Not a container: the stream reader may take the file.
  if (!header_.IsContainer()) return kNothingOpen;
  *size = (*shared)->Size();
  if (*size < 0 || !index_.Reset(std::min(kInitialIndexCapacity, maxEntries_))) return kCannotOpen;

  // Finalized only when the file reaches both the recorded file end and the
  // index offset, compared as signed 64-bit values.
  if (*size < static_cast<int64_t>(header_.fileEnd) ||
      *size < static_cast<int64_t>(header_.indexOffset)) {
    header_.indexOffset = 0;
  }
  return kOk;
}

int32_t CContainerReader::OpenFinalized(const std::string& path, uint64_t fileSize) {
  dataFile_ = fileSystem_.OpenStream(path, StreamMode::kRead);
  if (!dataFile_) return kCannotOpen;

  // The entry count is cut to what lies between the index and the file end:
  // the index is read whole, however many entries that is, and a header
  // that claims more costs no more memory than the file has bytes. An index
  // that can't be held whole is not cut short: the open fails.
  const uint64_t indexOffset = header_.indexOffset;
  const uint64_t available =
      indexOffset <= fileSize ? (fileSize - indexOffset) / kIndexEntrySize : 0;
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>({header_.entryCount, available, kMaxIndexEntries}));
  if (!index_.Reserve(count)) return kCannotOpen;

  uint32_t done = 0;
  if (count > 0 && dataFile_->Seek(static_cast<int64_t>(indexOffset), SeekFrom::kBegin)) {
    // Filled by the reads before it is looked at: not zero-filled.
    std::unique_ptr<uint8_t[]> block(new uint8_t[kIndexBlockEntries * kIndexEntrySize]);
    for (done = 0; done < count;) {
      uint32_t want = std::min(count - done, kIndexBlockEntries);
      size_t read = dataFile_->Read(block.get(), static_cast<size_t>(want) * kIndexEntrySize);
      uint32_t entries = static_cast<uint32_t>(read / kIndexEntrySize);
      for (uint32_t i = 0; i < entries; ++i) {
        index_.data()[done + i] = IndexEntry::DecodeFrom(block.get() + i * kIndexEntrySize);
      }
      done += entries;
      if (entries < want) break;
    }
  }
  // A short read leaves the remaining entries zero: their offset lies
  // outside the frame data.
  std::fill(index_.data() + done, index_.data() + count, IndexEntry{});
  index_.Resize(count);
  header_.entryCount = count;
  dataEnd_ = std::min(indexOffset, fileSize);
  return kOk;
}

int32_t CContainerReader::OpenUnfinished(const std::string& path, CSharedFile& shared,
                                         uint64_t fileSize, std::unique_ptr<CStream> repair) {
  CIndexRebuilder rebuilder(index_, shared, fileSize, maxEntries_);
  // A path without "mp6" would name itself as its sidecar: it is scanned.
  const bool hasSidecar = HasSidecarName(path);
  if (hasSidecar) {
    sidecarFile_ = fileSystem_.OpenStream(SidecarNameFor(path), StreamMode::kRead);
    if (sidecarFile_) {
      rebuilder.LoadSidecar(*sidecarFile_);
      sidecarFile_.reset();
    }
  }
  // The sidecar lags the data: the records after its last entry are walked.
  rebuilder.Scan();
  // A rebuilt index gets its key table with the repair, which has walked
  // the entries anyway (a finalized one at its first key-frame search).
  if (!keyFrames_.Build(index_)) return kCannotOpen;

  // Opened while the claim (if any) still holds the file, so that it is the
  // file repaired; the claim itself ends with the write-back.
  dataFile_ = fileSystem_.OpenStream(path, StreamMode::kRead);
  if (!dataFile_) return kCannotOpen;
  // The frame data ends with the last record that holds up: bytes of a
  // record cut short by a crash are no frame, and the index goes over them.
  const uint64_t end = rebuilder.scanEnd();
  TakeRebuilt(rebuilder);
  rebuilt_ = true;

  const uint32_t count = index_.size();
  header_.indexSize = count * static_cast<uint32_t>(kIndexEntrySize);
  header_.indexOffset = end;
  header_.fileEnd = end + static_cast<uint64_t>(count) * kIndexEntrySize;
  PatchRebuiltFields(header_, headerBytes_);
  dataEnd_ = end;

  // The write-back writes the index from `end` on and cuts the file after
  // it: only a torn last record, zeros or an index of this data may go that
  // way (TailMayBeCut). Anything else after `end` (damage the scan could
  // not read past) stays, and so the repair stays in memory. So does an
  // index larger than the data it describes (fillers for frame numbers far
  // apart): written back it would multiply the file. And so does the repair
  // of a file that another process holds open for writing.
  if (repair && (!TailMayBeCut(shared, end, fileSize) || IndexOutweighsData(count, end) ||
                 OtherProcessWrites(path))) {
    repair.reset();
  }
  // The sidecar goes only once index and header are in the data file.
  if (repair && WriteBack(*repair) && hasSidecar) fileSystem_.Delete(SidecarNameFor(path));
  return kOk;
}

bool CContainerReader::WriteBack(CStream& file) {
  return file.Seek(static_cast<int64_t>(header_.indexOffset), SeekFrom::kBegin) &&
         FinishContainer(file, index_, header_.indexOffset, headerBytes_, true);
}

int32_t CContainerReader::Close() {
  dataFile_.reset();
  shared_.reset();
  sidecarFile_.reset();
  index_.Release();
  keyFrames_.Clear();
  frameBuffer_.reset();
  bufferCapacity_ = 0;
  window_.Release();
  windowStart_ = 0;
  windowBegin_ = windowEnd_ = 0;
  record_ = nullptr;
  bufferedLength_ = 0;
  bufferedOffset_ = kNone;
  nextOffset_ = kNone;
  dataEnd_ = 0;
  curIndex_ = 0;
  lastEntry_ = kNoEntry;
  lastFrameNo_ = 0;
  runFrom_ = runEnd_ = kNoEntry;
  rebuilt_ = false;
  skipped_.clear();
  skipped_.shrink_to_fit();
  keyFramesOnly_ = 0;
  loop_ = 0;
  forward_ = 1;
  return kOk;
}

int32_t CContainerReader::GetFileInfo(uint32_t* outDurationMs, uint32_t* outFileSize) {
  if (!shared_) return kNothingOpen;
  // A null out-pointer is passed over: the host asks for the other value.
  if (outDurationMs != nullptr) *outDurationMs = header_.durationMs;
  if (outFileSize != nullptr) *outFileSize = static_cast<uint32_t>(header_.fileEnd);
  return kOk;
}

int32_t CContainerReader::GetFilePal(uint32_t* outFlag) {
  if (!shared_) return kNothingOpen;
  if (outFlag != nullptr) *outFlag = header_.videoStandard;
  return kOk;
}

int32_t CContainerReader::GetPosition(uint32_t* outMs) {
  if (outMs != nullptr) *outMs = positionMs_;
  return kOk;
}

int32_t CContainerReader::SeekToOffset(uint32_t) { return kOk; }

int32_t CContainerReader::SetPosition(float percent) {
  const double n = static_cast<double>(header_.entryCount);
  // The factor is the float nearest 0.01, just below it: exact percentages
  // land one entry low, and 100 selects the last entry.
  const double x = n * static_cast<double>(percent) * static_cast<double>(0.01f);
  // Truncated toward zero; a result beyond the entry count, negative or not
  // a number selects entry 0, the entry count itself stays.
  int32_t target = 0;
  if (x > -1.0 && x < n + 1.0) target = static_cast<int32_t>(static_cast<int64_t>(x));
  reposition_ = true;
  curIndex_ = target;
  return kOk;
}

int32_t CContainerReader::SeekToSecond(uint32_t seconds) {
  const uint32_t ms = seconds * 1000u;  // wraps in 32 bits
  const double x = static_cast<double>(ms) / static_cast<double>(framePeriodMs_);
  uint64_t entry = static_cast<uint64_t>(x);
  if (entry > header_.entryCount) entry = 0;
  reposition_ = true;
  curIndex_ = static_cast<int32_t>(entry);
  return kOk;
}

int32_t CContainerReader::SetLoop(uint32_t on) {
  loop_ = on;
  return kOk;
}

int32_t CContainerReader::SetReadOrder(uint32_t order) {
  forward_ = order & 0xFFu;
  return kOk;
}

int32_t CContainerReader::SetReadKeyFrame(uint32_t on) {
  keyFramesOnly_ = on & 0xFFu;
  return kOk;
}

int32_t CContainerReader::GetFormatWord() { return 0; }

int32_t CContainerReader::GetNextFrame(FrameInfo* out) {
  if (out == nullptr) return kNothingOpen;
  std::memset(out, 0, sizeof *out);
  if (!shared_ || !index_.allocated()) return kNothingOpen;
  const int32_t from = curIndex_;
  const bool reposition = reposition_;
  int32_t result = NextFrame(out);
  if (result == kDamagedRecord) {
    // The first damaged record of an index read from the file: the index is
    // rebuilt from the records and the call made again on it, from where it
    // started.
    RebuildIndex();
    curIndex_ = from;
    reposition_ = reposition;
    std::memset(out, 0, sizeof *out);
    if (!index_.allocated()) return kNothingOpen;
    result = NextFrame(out);
    if (result == kDamagedRecord) result = kReadFailed;
  }
  if (result != kOk) std::memset(out, 0, sizeof *out);
  return result;
}

int32_t CContainerReader::NextFrame(FrameInfo* out) {
  // The open cut the entry count to the entries held, at most 2^31 - 1.
  const int32_t n = static_cast<int32_t>(header_.entryCount);
  // Nothing to deliver, looping or not.
  if (n <= 0) return kEnd;
  if (forward_ != 0 && keyFramesOnly_ == 0 && !reposition_ && curIndex_ >= 0) {
    return NextInFile(out, n);
  }
  const bool loop = loop_ != 0;
  if (curIndex_ >= n) {
    if (!loop) return kEnd;
    curIndex_ = 0;
    reposition_ = true;
  } else if (curIndex_ < 0) {
    if (!loop) return kEnd;
    curIndex_ = n - 1;
    reposition_ = true;
  }
  return NextThroughIndex(out, n);
}

int32_t CContainerReader::EndOfRecording(FrameInfo* out, int32_t n) {
  if (loop_ == 0) return kEnd;
  curIndex_ = 0;
  reposition_ = true;
  return NextThroughIndex(out, n);
}

int32_t CContainerReader::NextInFile(FrameInfo* out, int32_t n) {
  // Bytes the scan passed over are passed over here too.
  const int64_t off =
      AfterSkipped(nextOffset_ == kNone ? static_cast<int64_t>(kDataStart) : nextOffset_);
  // The end of the data is the end of the recording.
  if (static_cast<uint64_t>(off) >= dataEnd_) return EndOfRecording(out, n);
  int64_t oversizeEnd = kNone;
  const int32_t result = ReadRecord(off, 0, false, &oversizeEnd);
  const bool pastEntries = curIndex_ >= n;
  if (result != kOk) {
    // A buffer that couldn't be had closed the file.
    if (!shared_) return result;
    // A record too large to deliver is passed over; a failed read is tried
    // again by the next call.
    if (oversizeEnd != kNone) nextOffset_ = oversizeEnd;
    // After the last entry only whole audio records follow.
    if (pastEntries && oversizeEnd == kNone) return EndOfRecording(out, n);
    if (result == kDamagedRecord) return AfterDamage(curIndex_, off, true);
    return result;
  }
  const uint8_t* record = record_;
  if (pastEntries && (record[3] != kAudioFrameType || !HasStartCode(record))) {
    return EndOfRecording(out, n);
  }
  nextOffset_ = off + bufferedLength_;
  if (record[3] == kAudioFrameType) {
    DeliverAudio(out);
    return kOk;
  }

  const uint32_t frameNo = LoadLe32(record + 8);
  const int32_t k = curIndex_;
  const IndexEntry& entry = index_[static_cast<uint32_t>(k)];
  if (!entry.IsFiller() && entry.offset == off) {
    // Entry k is this record's own: it is frame k, whatever its number says.
    DeliverAt(out, k);
    return kOk;
  }
  if (entry.IsFiller()) {
    const int32_t j = FillerRunEnd(k, n);
    if (j < n && index_[static_cast<uint32_t>(j)].offset == off) {
      // The fillers up to this record's entry stand for missing numbers.
      DeliverPlaceholder(out, k);
      return kOk;
    }
    if (lastEntry_ != kNoEntry && lastEntry_ < k) {
      // Inside the run, a record with an entry of its own that is a filler
      // (too large for the size field): the filler rule applied to the
      // frame numbers tells at which entry it stands.
      const int64_t at = static_cast<int64_t>(lastEntry_) + 1 +
                         static_cast<int64_t>(FillersBetween(lastFrameNo_, frameNo));
      if (at > k) {
        DeliverPlaceholder(out, k);
      } else {
        DeliverAt(out, k);
      }
      return kOk;
    }
  }
  // The reading position is not on the index (another mode moved it): the
  // record's frame number decides.
  if (frameNo <= static_cast<uint32_t>(k)) {
    DeliverAt(out, static_cast<int32_t>(frameNo));
  } else {
    DeliverPlaceholder(out, k);
  }
  return kOk;
}

int32_t CContainerReader::NextThroughIndex(FrameInfo* out, int32_t n) {
  int64_t off = 0;
  uint32_t size = 0;
  bool sizeKnown = true;
  int32_t k = curIndex_;
  int32_t result = ChooseRecord(n, &off, &size, &sizeKnown, &k);
  if (result != kOk) return result;
  result = ReadRecord(off, size, sizeKnown);
  // An entry of the file's own index that names no record inside the frame
  // data is damage too.
  if (result == kOutsideData && !rebuilt_) result = kDamagedRecord;
  if (result == kOk && sizeKnown && !KeyFlagMatches(k)) result = kDamagedRecord;
  if (result == kDamagedRecord) return AfterDamage(k, off, false);
  if (result != kOk) return result;
  nextOffset_ = off + bufferedLength_;

  const uint8_t* record = record_;
  const bool forward = forward_ != 0;
  if (record[3] == kAudioFrameType && forward && keyFramesOnly_ == 0) {
    DeliverAudio(out);
    return kOk;
  }
  if (!forward) {
    // The entry found gives the frame and its time; forward reading after
    // it is not on the index.
    curIndex_ = k - 1;
    lastEntry_ = kNoEntry;
    Deliver(out, k, false);
    return kOk;
  }
  DeliverAt(out, k);
  return kOk;
}

int32_t CContainerReader::ChooseRecord(int32_t n, int64_t* off, uint32_t* size, bool* sizeKnown,
                                       int32_t* k) {
  const bool loop = loop_ != 0;
  int32_t at = curIndex_;
  // GetNextFrame's range check put the position inside the entries.
  assert(at >= 0 && at < n);
  static_cast<void>(n);
  const bool backward = forward_ == 0;
  const bool keysOnly = !backward && keyFramesOnly_ != 0;
  // The key table of a finalized index is made by the first key-frame
  // search, so that an open for forward reading never pays for it.
  if ((backward || keysOnly) && !keyFrames_.built() && !keyFrames_.Build(index_)) {
    return kReadFailed;
  }
  if (backward) {
    // Backward reading always takes key frames only; with looping it goes on
    // from the last key entry. An index without one ends the search.
    int32_t key = keyFrames_.AtOrBefore(at);
    if (key == CKeyFrameTable::kNone) {
      if (!loop || keyFrames_.empty()) return kEnd;
      key = keyFrames_.last();
    }
    at = key;
    curIndex_ = at;
  } else if (keysOnly) {
    int32_t key = keyFrames_.AtOrAfter(at);
    if (key == CKeyFrameTable::kNone) {
      if (!loop || keyFrames_.empty()) return kEnd;
      key = keyFrames_.first();
      curIndex_ = 0;
    }
    at = key;
  } else {
    // Straight to the entry, whatever it is.
    reposition_ = false;
    const IndexEntry& entry = index_[static_cast<uint32_t>(at)];
    if (entry.IsFiller()) {
      // A filler leads to the frame before the gap, the entry it repeats.
      const int64_t owner = static_cast<int64_t>(at) - entry.RepeatCount();
      const IndexEntry* before = owner >= 0 ? &index_[static_cast<uint32_t>(owner)] : nullptr;
      if (before != nullptr && !before->IsFiller() && before->offset == entry.offset) {
        at = static_cast<int32_t>(owner);
      } else {
        // A filler of its own record (one too large for the size field):
        // the record is read whole by its header.
        *off = entry.offset;
        *size = 0;
        *sizeKnown = false;
        *k = at;
        return kOk;
      }
    }
  }
  const IndexEntry& entry = index_[static_cast<uint32_t>(at)];
  *off = entry.offset;
  *size = entry.RecordSize();
  *sizeKnown = true;
  *k = at;
  return kOk;
}

int32_t CContainerReader::FillerRunEnd(int32_t k, int32_t n) {
  // Forward reading walks a run one entry per call: it is measured once.
  if (runFrom_ == kNoEntry || k < runFrom_ || k >= runEnd_) {
    int32_t j = k;
    while (j < n && index_[static_cast<uint32_t>(j)].IsFiller()) ++j;
    runFrom_ = k;
    runEnd_ = j;
  }
  return runEnd_;
}

int32_t CContainerReader::ReadRecord(int64_t off, uint32_t size, bool sizeKnown,
                                     int64_t* oversizeEnd) {
  if (off == bufferedOffset_) return kOk;
  const uint64_t start = static_cast<uint64_t>(off);
  if (start < kDataStart || start >= dataEnd_) {
    bufferedOffset_ = kNone;
    return kOutsideData;
  }
  bufferedOffset_ = off;
  // No record is read past the end of the frame data.
  const uint64_t room = dataEnd_ - start;
  if (sizeKnown) {
    // The bytes right after the record come with it: they tell whether it
    // chains.
    const size_t peek =
        size <= room ? static_cast<size_t>(std::min<uint64_t>(kChainPeekSize, room - size)) : 0;
    if (size < kFrameHeaderSize || size > room || !MakeRoom(size + peek) ||
        ReadRecordAt(off, frameBuffer_.get(), size + peek) != size + peek) {
      bufferedOffset_ = kNone;
      bufferedLength_ = 0;
      return kReadFailed;
    }
    record_ = frameBuffer_.get();
    bufferedLength_ = size;
    if (!RecordHoldsUpAt(record_, size, record_ + size, peek) &&
        !(HeaderOpensRecordOf(record_, size) && EndsAtSkipped(start + size))) {
      bufferedOffset_ = kNone;
      bufferedLength_ = 0;
      return kDamagedRecord;
    }
    return kOk;
  }
  // Forward through all records: the record comes from the window, with
  // at least the start of the next one, and is delivered where it lies.
  size_t held = 0;
  const uint8_t* p = room < kFrameHeaderSize ? nullptr : Window(off, kFrameHeaderSize, &held);
  if (p == nullptr || held < kFrameHeaderSize) {
    bufferedOffset_ = kNone;
    // A window that couldn't be had closed the file.
    if (room >= kFrameHeaderSize && p == nullptr) Close();
    return kReadFailed;
  }
  if (!IsRecordBoundary(p)) {
    bufferedOffset_ = kNone;
    return kDamagedRecord;
  }
  const uint32_t length = LoadLe32(p + 4);
  const uint64_t need = kFrameHeaderSize + static_cast<uint64_t>(length);
  if (need > room || need > kMaxSequentialRecord) {
    bufferedOffset_ = kNone;
    if (need <= room && oversizeEnd != nullptr) *oversizeEnd = off + static_cast<int64_t>(need);
    return kReadFailed;
  }
  // The next record's header comes with this one: it tells whether this
  // one chains, and the next call starts from it.
  const size_t peek = static_cast<size_t>(std::min<uint64_t>(kFrameHeaderSize, room - need));
  const size_t want = static_cast<size_t>(need) + peek;
  if (held < want) {
    p = Window(off, want, &held);
    if (p == nullptr) {
      Close();
      return kReadFailed;
    }
    // Bytes read again must still open the same record.
    if (held < want || !IsRecordBoundary(p) || LoadLe32(p + 4) != length) {
      bufferedOffset_ = kNone;
      return held < want ? kReadFailed : kDamagedRecord;
    }
  }
  if (!RecordChainsTo(p + need, std::min(peek, kChainPeekSize)) && !EndsAtSkipped(start + need)) {
    bufferedOffset_ = kNone;
    return kDamagedRecord;
  }
  record_ = p;
  bufferedLength_ = static_cast<uint32_t>(need);
  return kOk;
}

const uint8_t* CContainerReader::Window(int64_t off, size_t size, size_t* held) {
  // The window holds the bytes from windowStart_ at window_[windowBegin_]
  // up to window_[windowEnd_].
  const int64_t heldEnd = windowStart_ + static_cast<int64_t>(windowEnd_ - windowBegin_);
  size_t keep = windowBegin_ < windowEnd_ && off >= windowStart_ && off <= heldEnd
                    ? static_cast<size_t>(heldEnd - off)
                    : 0;
  // A block at least, never past the end of the frame data; a record
  // larger than a block is read whole. The window is sized for the block,
  // not for what a short file holds: one size for every file.
  const size_t block = std::max(size, kWindowBlock);
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(block, dataEnd_ - static_cast<uint64_t>(off)));
  if (keep >= size || keep >= want) {
    *held = keep;
    return window_.data() + windowBegin_ + static_cast<size_t>(off - windowStart_);
  }
  // A tail that doesn't fit in front of the boundary is read again.
  if (keep > kWindowLead) keep = 0;
  // Every record in the window is followed by the slack of a frame buffer.
  if (window_.size() < kWindowLead + (want - keep) + kFrameBufferSlack) {
    keep = 0;
    windowBegin_ = windowEnd_ = 0;
    if (!window_.Reset(kWindowLead + block + kFrameBufferSlack, false)) return nullptr;
  }
  uint8_t* base = window_.data();
  if (keep > 0) {
    std::memmove(base + kWindowLead - keep,
                 base + windowBegin_ + static_cast<size_t>(off - windowStart_), keep);
  }
  const size_t got =
      ReadRecordAt(off + static_cast<int64_t>(keep), base + kWindowLead, want - keep);
  windowStart_ = off;
  windowBegin_ = kWindowLead - keep;
  windowEnd_ = kWindowLead + got;
  *held = keep + got;
  return base + windowBegin_;
}

bool CContainerReader::MakeRoom(uint64_t size) {
  if (frameBuffer_ && bufferCapacity_ >= size) return true;
  frameBuffer_.reset();
  bufferCapacity_ = 0;
  const uint64_t capacity = size + kFrameBufferSlack;
  if (capacity > SIZE_MAX) return false;
  // One more attempt when the first allocation fails.
  for (int attempt = 0; attempt < 2 && !frameBuffer_; ++attempt) {
    frameBuffer_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]);
  }
  if (!frameBuffer_) return false;
  bufferCapacity_ = capacity;
  return true;
}

size_t CContainerReader::ReadRecordAt(int64_t off, void* dst, size_t size) {
  size_t got = 0;
  if (!shared_->ReadAt(static_cast<uint64_t>(off), dst, size, &got)) return 0;
  return got;
}

void CContainerReader::DeliverAudio(FrameInfo* out) {
  // Audio has no entry and no time; the reading state stays.
  out->type = kAudioFrameType;
  out->length = bufferedLength_;
  out->streamParam = LoadLe16(headerBytes_ + 6);
  out->data = record_;
}

void CContainerReader::DeliverAt(FrameInfo* out, int32_t k) {
  curIndex_ = k + 1;
  lastEntry_ = k;
  lastFrameNo_ = LoadLe32(record_ + 8);
  Deliver(out, k, false);
}

void CContainerReader::DeliverPlaceholder(FrameInfo* out, int32_t k) {
  std::memcpy(gapHeader_, record_, kFrameHeaderSize);
  StoreLe32(gapHeader_ + 4, 0);
  StoreLe32(gapHeader_ + 8, static_cast<uint32_t>(k));
  nextOffset_ = bufferedOffset_;
  curIndex_ = k + 1;
  Deliver(out, k, true);
}

void CContainerReader::Deliver(FrameInfo* out, int32_t k, bool placeholder) {
  const uint32_t timeMs = ContainerFrameTimeMs(k, framePeriodMs_);
  positionMs_ = timeMs;
  out->type = record_[3];
  out->timestampMs = timeMs;
  out->length = placeholder ? static_cast<uint32_t>(kFrameHeaderSize) : bufferedLength_;
  out->streamParam = headerBytes_[4];
  out->data = placeholder ? gapHeader_ : record_;
}

}  // namespace jq
