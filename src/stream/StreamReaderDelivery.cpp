// Frame delivery: forward through every record or key frames only, backward
// through key frames, across the files of the list, with looping.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/Results.h"
#include "format/FrameExtension.h"
#include "format/FrameHeader.h"
#include "format/RecordChain.h"
#include "platform/Sync.h"
#include "stream/StreamReader.h"
#include "stream/StreamScanner.h"

namespace jq {
namespace {

// The host asks with this request value not to be told of missing frames.
constexpr uint16_t kRequestNoMissingReports = 4;

// A jump of this many missing frame numbers or more is a restart of the
// numbering, as the container writer takes it (no fillers there, no reports
// here): one corrupt frame number would otherwise bring billions of reports.
constexpr uint32_t kMaxReportedGap = 1000;

// Pause before a forward replay starts again at the first file.
constexpr uint32_t kLoopPauseMs = 1500;

// After an audio record the missing-frame reports stay off until this many
// video records have followed it.
constexpr int32_t kVideoAfterAudio = 10;

constexpr size_t kStartCodeSize = 3;

}  // namespace

int32_t CStreamReader::SetLoop(uint32_t on) {
  loop_ = on;
  return kOk;
}

int32_t CStreamReader::SetReadOrder(uint32_t order) {
  forward_ = order & 0xFF;
  return kOk;
}

int32_t CStreamReader::SetReadKeyFrame(uint32_t on) {
  keyFramesOnly_ = on & 0xFF;
  return kOk;
}

int32_t CStreamReader::GetNextFrame(FrameInfo* out) {
  if (!source_.IsOpen() || out == nullptr) return kEnd;
  source_.NewCall();
  if (buffer_.empty() && !EnsureScanRoom(source_.Size())) return kNoMemory;
  if (forward_ == 0) lastForwardKey_ = -1;
  return forward_ != 0 ? ReadForward(out) : ReadBackward(out);
}

bool CStreamReader::ResyncToStartCode(int64_t from) {
  if (!source_.IsOpen()) return false;
  ScanOptions options;
  options.kind = BoundaryKind::kAnyRecord;
  options.minRead = kFrameHeaderSize;
  // A start code inside a torn payload (video payloads are full of 00 00 01)
  // is no record: a boundary counts only when the record there holds up.
  int64_t found = ScanForward(ReadAtFn(), buffer_.data(), ScanBlockSize(), from, options,
                              [this](int64_t at, const uint8_t* p, size_t available) {
                                return available >= kFrameHeaderSize &&
                                       RecordHoldsUp(at, FrameHeader::DecodeFrom(p));
                              });
  if (found < 0) return false;
  position_ = found;
  return true;
}

int32_t CStreamReader::NextFile(bool allowWrap, bool* wrapped) {
  *wrapped = false;
  if (curFileIndex_ + 1 < PathCount()) {
    ++curFileIndex_;
    if (!OpenFileAt(curFileIndex_)) return kEnd;
    extended_ = ProbeStream();
    return kOk;
  }
  // The end of the last file: it stays the open file, where reading goes on
  // when a recorder still writes it, and where backward reading starts.
  if (loop_ == 0 || !allowWrap) return kEnd;

  *wrapped = true;
  curFileIndex_ = 0;
  CloseFile();
  positionValid_ = 0;
  SleepMs(kLoopPauseMs);
  videoSinceAudio_ = 0;
  audioRecent_ = 0;
  if (!OpenFileAt(0)) return kEnd;
  extended_ = ProbeStream();
  positionValid_ = 1;
  position_ = startOffset_;
  positionMs_ = 0;
  return kOk;
}

int32_t CStreamReader::NextRecord(CRecordSource::Record* record) {
  using Status = CRecordSource::RecordStatus;
  for (;;) {
    const int64_t at = position_;
    const Status status = source_.RecordAt(at, record);
    const auto recordEnd = [&] { return at + static_cast<int64_t>(record->header.RecordSize()); };
    switch (status) {
      case Status::kWhole:
        return kOk;
      case Status::kShort:
      case Status::kCut:
        // A header or record only partly written yet is read again from its
        // start.
        return kEnd;
      case Status::kNoStartCode:
        // The search starts right after the byte read: a record may begin
        // among the 12 bytes. When it finds none, the bytes are read again
        // next time, as the file may be growing.
        if (!ResyncToStartCode(at + 1)) return kEnd;
        continue;
      case Status::kTooLarge:
        // A length beyond the largest record read without an index is a
        // corrupt record: search again from just after its start code, so
        // that one bad length costs one record. Nothing is allocated for it.
        if (ResyncToStartCode(at + static_cast<int64_t>(kStartCodeSize))) continue;
        position_ = at + static_cast<int64_t>(kFrameHeaderSize);
        return kEnd;
      case Status::kPastEnd:
        // A length that runs past the end of the file (measured again) is a
        // damaged length when records follow its start code, and otherwise
        // the record a recorder is still writing (or died writing): the end
        // of the data there is so far, and it is read whole once it is there.
        if (ResyncToStartCode(at + static_cast<int64_t>(kStartCodeSize))) continue;
        return kEnd;
      case Status::kNoChain:
        // A record whose end does not chain while a record that holds up
        // begins inside it (bytes of it were cut out, or its length was
        // damaged) is passed over: it would deliver the bytes of that record
        // as its own. The search goes on at that record; without one inside,
        // the record is delivered.
        if (ResyncToStartCode(at + static_cast<int64_t>(kStartCodeSize)) &&
            position_ < recordEnd()) {
          continue;
        }
        position_ = at;
        return kOk;
      case Status::kNoMemory:
        position_ = at + static_cast<int64_t>(kFrameHeaderSize);
        return kNoMemory;
    }
  }
}

bool CStreamReader::MissingFrameDue(const FrameInfo& out, const FrameHeader& header) {
  if (out.request == kRequestNoMissingReports || keyFramesOnly_ != 0 || !header.IsVideo()) {
    return false;
  }
  if (audioRecent_ == 0 && nextFrameNo_ != kNoFrameNo && nextFrameNo_ < header.frameNo &&
      header.frameNo - nextFrameNo_ < kMaxReportedGap) {
    return true;
  }
  nextFrameNo_ = header.frameNo + 1;
  return false;
}

void CStreamReader::Deliver(const CRecordSource::Record& record, FrameInfo* out) {
  const FrameHeader& header = record.header;
  out->type = static_cast<uint8_t>(header.type & 0x0F);
  out->data = record.bytes;
  out->length = static_cast<uint32_t>(header.RecordSize());
  if (keyFramesOnly_ == 0 && !header.IsVideo()) {
    videoSinceAudio_ = 0;
    audioRecent_ = 1;
    out->timestampMs = 0;
    out->streamParam = headerValue_;
    out->status = 1;
    return;
  }
  if (keyFramesOnly_ == 0 && ++videoSinceAudio_ > kVideoAfterAudio) audioRecent_ = 0;
  nextFrameNo_ = header.frameNo + 1;
  positionMs_ = FrameTime(header.frameNo) - firstMs_;
  out->streamParam = headerType_;
  out->timestampMs = positionMs_;
  if (header.IsKey()) {
    lastKeyOffset_ = record.at;
    lastKeyFileIndex_ = curFileIndex_;
    // Forward reading went through every record since the key frame before.
    knownKeys_.Note(lastForwardKey_ >= 0 ? lastForwardKey_ + 1 : record.at, record.at,
                    header.RecordSize(), header.frameNo);
    lastForwardKey_ = record.at;
  }
  out->status = static_cast<uint16_t>(audioRecent_);
}

int32_t CStreamReader::ReadForward(FrameInfo* out) {
  // A replay that finds nothing to deliver in a whole pass ends the call
  // rather than pausing and starting over for ever.
  bool wrappedOnce = false;
  for (;;) {
    out->status = static_cast<uint16_t>(audioRecent_);
    if (!source_.IsOpen()) return kEnd;
    CRecordSource::Record record;
    const int32_t step = NextRecord(&record);
    if (step == kNoMemory) return kNoMemory;
    if (step != 0) {
      bool wrapped = false;
      if (NextFile(!wrappedOnce, &wrapped) != 0) return kEnd;
      wrappedOnce = wrappedOnce || wrapped;
      continue;
    }
    // The record is read again next time, from the window.
    if (MissingFrameDue(*out, record.header)) {
      out->timestampMs = FrameTime(nextFrameNo_) - firstMs_;
      ++nextFrameNo_;
      return kMissingFrame;
    }
    position_ = record.at + static_cast<int64_t>(record.header.RecordSize());
    if (keyFramesOnly_ != 0 && !record.header.IsKey()) continue;
    Deliver(record, out);
    return kOk;
  }
}

bool CStreamReader::FindKeyFrameBefore(int64_t before, int64_t* found) {
  int64_t top = before;
  for (;;) {
    if (top <= 0) {
      if (curFileIndex_ == 0) return false;
      if (!OpenFileAt(--curFileIndex_)) return false;
      extended_ = ProbeStream();
      top = source_.Size();
    }
    const bool extended = extended_ == 1;
    size_t span = extended ? kExtendedHeaderSize : kFrameHeaderSize;
    int64_t at = ScanBackward(ReadAtFn(), buffer_.data(), ScanBlockSize(), top, span,
                              [extended](int64_t, const uint8_t* p) {
                                FrameHeader header = FrameHeader::DecodeFrom(p);
                                if (header.type != kKeyFrameType) return false;
                                if (header.length >= kMaxPlausibleLength) return false;
                                return !extended || HasFrameExtension(p);
                              });
    if (at >= 0) {
      *found = at;
      return true;
    }
    top = 0;
  }
}

int32_t CStreamReader::ReadBackward(FrameInfo* out) {
  if (lastKeyFileIndex_ != curFileIndex_) {
    curFileIndex_ = lastKeyFileIndex_;
    if (!OpenFileAt(curFileIndex_)) return kEnd;
    extended_ = ProbeStream();
  }
  position_ = lastKeyOffset_;

  int64_t keyAt = -1;
  // The key frame the search begins at, while the one found is in its file.
  int64_t before = lastKeyOffset_;
  const uint32_t beforeFile = curFileIndex_;
  const bool found = FindKeyFrameBefore(lastKeyOffset_, &keyAt);
  if (!found || curFileIndex_ != beforeFile) before = -1;
  if (!found) {
    // The start of the list: with looping, go on from the end of the last
    // file, without a pause; a second arrival at the start ends the call.
    positionMs_ = 0;
    if (loop_ == 0) return kEnd;
    uint32_t last = PathCount() == 0 ? 0 : PathCount() - 1;
    if (!OpenFileAt(last)) return kEnd;
    extended_ = ProbeStream();
    curFileIndex_ = last;
    if (!FindKeyFrameBefore(source_.Size(), &keyAt)) {
      positionMs_ = 0;
      return kEnd;
    }
  }

  lastKeyOffset_ = keyAt;
  lastKeyFileIndex_ = curFileIndex_;
  const bool extended = extended_ == 1;
  size_t headSize = extended ? kExtendedHeaderSize : kFrameHeaderSize;
  uint8_t head[kExtendedHeaderSize];
  if (source_.ReadAt(keyAt, head, headSize) < headSize) return kEnd;
  // Forward reading goes on after what was read.
  position_ = keyAt + static_cast<int64_t>(headSize);
  if (!HasStartCode(head)) return kEnd;
  if (extended && !HasFrameExtension(head)) return kEnd;
  FrameHeader header = FrameHeader::DecodeFrom(head);
  out->type = static_cast<uint8_t>(header.type & 0x0F);
  if (extended && header.length < kFrameExtensionSize) return kEnd;
  // A record that runs past the end of its file (measured again, as it may
  // be growing) can't be read whole.
  const uint64_t recordEnd = static_cast<uint64_t>(keyAt) + header.RecordSize();
  const auto fits = [&] { return recordEnd <= static_cast<uint64_t>(source_.Size()); };
  if (!fits() && !(source_.Remeasure() && fits())) return kEnd;
  if (!EnsureBuffer(header.length)) return kNoMemory;
  uint8_t* buf = buffer_.data();
  std::memcpy(buf, head, headSize);
  const size_t rest = header.length - (extended ? kFrameExtensionSize : 0);
  const size_t got = source_.ReadAt(keyAt + static_cast<int64_t>(headSize), buf + headSize, rest);
  position_ += static_cast<int64_t>(got);
  if (got < rest) return kEnd;
  // No key frame lies between this one and the one the search began at.
  if (before >= 0) knownKeys_.Widen(keyAt + 1, before);
  knownKeys_.Note(keyAt, keyAt, header.RecordSize(), header.frameNo);
  // Forward reading goes on after it, through every record.
  lastForwardKey_ = keyAt;

  out->data = buf;
  out->length = static_cast<uint32_t>(header.RecordSize());
  positionMs_ = FrameTime(header.frameNo) - firstMs_;
  out->streamParam = headerType_;
  out->timestampMs = positionMs_;
  return kOk;
}

}  // namespace jq
