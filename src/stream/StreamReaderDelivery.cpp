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

// True when a record ending at `end` chains in a file of `fileSize` bytes:
// the file ends there, or the bytes there begin a record or are not written
// yet. Moves the stream.
bool ChainsInFile(CStream& file, uint64_t end, int64_t fileSize) {
  if (end >= static_cast<uint64_t>(fileSize)) return true;
  uint8_t next[kChainPeekSize];
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(kChainPeekSize, static_cast<uint64_t>(fileSize) - end));
  return ReadAt(file, static_cast<int64_t>(end), next, want) == want &&
         (RecordStartFollows(next, want) || IsUnwritten(next, want));
}

}  // namespace

int32_t CStreamReader::SetLoop(uint32_t on) {
  loop_ = on;
  return 0;
}

int32_t CStreamReader::SetReadOrder(uint32_t order) {
  forward_ = order & 0xFF;
  return 0;
}

int32_t CStreamReader::SetReadKeyFrame(uint32_t on) {
  keyFramesOnly_ = on & 0xFF;
  return 0;
}

int32_t CStreamReader::GetNextFrame(FrameInfo* out) {
  if (!file_ || out == nullptr) return kEnd;
  remeasured_ = false;
  if (buffer_.empty() && !EnsureScanRoom(curFileSize_)) return kNoMemory;
  if (forward_ == 0) {
    seekRecordOffset_ = -1;
    SettlePosition();
  }
  return forward_ != 0 ? ReadForward(out) : ReadBackward(out);
}

bool CStreamReader::ResyncToStartCode(int64_t from) {
  if (!file_) return false;
  int64_t remembered = file_->Tell();
  ScanOptions options;
  options.kind = BoundaryKind::kAnyRecord;
  options.minRead = kFrameHeaderSize;
  // A start code inside a torn payload (video payloads are full of 00 00 01)
  // is no record: a boundary counts only when the record there holds up.
  int64_t found = ScanForward(*file_, buffer_.data(), ScanBlockSize(), from, options,
                              [this](int64_t at, const uint8_t* p, size_t available) {
                                return available >= kFrameHeaderSize &&
                                       RecordHoldsUp(at, FrameHeader::DecodeFrom(p));
                              });
  file_->Seek(found >= 0 ? found : (remembered < 0 ? 0 : remembered), SeekFrom::kBegin);
  return found >= 0;
}

int32_t CStreamReader::NextFile(bool allowWrap, bool* wrapped) {
  *wrapped = false;
  if (curFileIndex_ + 1 < PathCount()) {
    ++curFileIndex_;
    if (!OpenFileAt(curFileIndex_)) return kEnd;
    extended_ = ProbeStream(*file_);
    return 0;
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
  extended_ = ProbeStream(*file_);
  positionValid_ = 1;
  file_->Seek(startOffset_, SeekFrom::kBegin);
  positionMs_ = 0;
  return 0;
}

void CStreamReader::DropReadAhead() {
  raStart_ = 0;
  raBegin_ = 0;
  raEnd_ = 0;
}

bool CStreamReader::RefillReadAhead(int64_t at) {
  if (!sharedFile_ || at < 0) return false;
  if (readAhead_.empty() && !readAhead_.Reset(kReadAheadLead + kReadAheadSize, false)) {
    return false;
  }
  uint8_t* base = readAhead_.data();
  // The bytes from `at` to the end of the read-ahead are kept when they fit
  // in front of the page boundary: the next block is read after them.
  const int64_t end = raStart_ + static_cast<int64_t>(raEnd_ - raBegin_);
  size_t keep = 0;
  if (raBegin_ < raEnd_ && at >= raStart_ && at <= end &&
      end - at <= static_cast<int64_t>(kReadAheadLead)) {
    keep = static_cast<size_t>(end - at);
    std::memmove(base + kReadAheadLead - keep, base + raBegin_ + (at - raStart_), keep);
  }
  size_t got = 0;
  if (!sharedFile_->ReadAt(static_cast<uint64_t>(at) + keep, base + kReadAheadLead, kReadAheadSize,
                           &got)) {
    DropReadAhead();
    return false;
  }
  raStart_ = at;
  raBegin_ = kReadAheadLead - keep;
  raEnd_ = kReadAheadLead + got;
  return got > 0;
}

const uint8_t* CStreamReader::RecordInReadAhead(int64_t at, FrameHeader* header) {
  if (!sharedFile_ || at < 0 || at + static_cast<int64_t>(kFrameHeaderSize) > curFileSize_) {
    return nullptr;
  }
  for (bool refilled = false;; refilled = true) {
    // Bytes of the read-ahead from `at` on; -1 when `at` lies before it.
    const int64_t available =
        at >= raStart_ ? raStart_ + static_cast<int64_t>(raEnd_ - raBegin_) - at : -1;
    if (available >= static_cast<int64_t>(kFrameHeaderSize)) {
      const uint8_t* p = readAhead_.data() + raBegin_ + (at - raStart_);
      if (!HasStartCode(p)) return nullptr;
      *header = FrameHeader::DecodeFrom(p);
      const uint64_t size = header->RecordSize();
      if (size > kMaxUnindexedRecordSize ||
          static_cast<uint64_t>(at) + size > static_cast<uint64_t>(curFileSize_)) {
        return nullptr;
      }
      // A record is taken from here only when it chains: the file ends
      // after it or the bytes after it lie here too and begin a record (or
      // are not written yet); any other goes through the stream, which
      // looks closer.
      const uint64_t rest = static_cast<uint64_t>(curFileSize_ - at) - size;
      const size_t peek = static_cast<size_t>(std::min<uint64_t>(kChainPeekSize, rest));
      if (size + peek <= static_cast<uint64_t>(available)) {
        const uint8_t* next = p + size;
        return RecordStartFollows(next, peek) || IsUnwritten(next, peek) ? p : nullptr;
      }
      if (size > kReadAheadSize) return nullptr;
    }
    if (refilled || !RefillReadAhead(at)) return nullptr;
  }
}

int32_t CStreamReader::ReadForward(FrameInfo* out) {
  // A replay that finds nothing to deliver in a whole pass ends the call
  // rather than pausing and starting over for ever.
  bool wrappedOnce = false;
  auto moveOn = [&]() {
    bool wrapped = false;
    if (NextFile(!wrappedOnce, &wrapped) != 0) return false;
    wrappedOnce = wrappedOnce || wrapped;
    return true;
  };

  for (;;) {
    out->status = static_cast<uint16_t>(audioRecent_);
    if (!file_) return kEnd;

    uint8_t head[kFrameHeaderSize];
    // The key record a seek has read already.
    const bool fromSeek = seekRecordOffset_ >= 0 && deferredPosition_ == seekRecordOffset_;
    // A record that lies whole in the read-ahead is taken from there, with
    // no call of the stream; any other goes through the stream.
    const uint8_t* whole = nullptr;
    FrameHeader header;
    int64_t at = -1;
    if (!fromSeek) {
      seekRecordOffset_ = -1;
      at = deferredPosition_ >= 0 ? deferredPosition_ : file_->Tell();
      whole = RecordInReadAhead(at, &header);
      if (whole != nullptr) {
        deferredPosition_ = at;
      } else {
        SettlePosition();
      }
    }
    if (whole == nullptr) {
      at = fromSeek ? seekRecordOffset_ : file_->Tell();
      size_t got = 0;
      if (fromSeek) {
        std::memcpy(head, buffer_.data() + seekRecordIndex_, sizeof head);
        got = sizeof head;
      } else {
        got = file_->Read(head, sizeof head);
      }
      if (got < sizeof head) {
        // The end of the file as it was measured: a file still being written
        // may have grown since.
        if (at >= 0 && Remeasure() && at < curFileSize_) {
          file_->Seek(at, SeekFrom::kBegin);
          continue;
        }
        // A header only partly written yet is read again from its start.
        if (at >= 0) file_->Seek(at, SeekFrom::kBegin);
        if (!moveOn()) return kEnd;
        continue;
      }
      if (!HasStartCode(head)) {
        // The search starts right after the byte read: a record may begin
        // among the 12 bytes. When it finds none, the bytes are read again
        // next time, as the file may be growing.
        if (at < 0 || !ResyncToStartCode(at + 1)) {
          if (at >= 0) file_->Seek(at, SeekFrom::kBegin);
          if (!moveOn()) return kEnd;
          continue;
        }
        at = file_->Tell();
        if (file_->Read(head, sizeof head) < sizeof head) {
          file_->Seek(at, SeekFrom::kBegin);
          if (!moveOn()) return kEnd;
          continue;
        }
      }
      header = FrameHeader::DecodeFrom(head);

      // A length beyond the largest record read without an index is a
      // corrupt record: search again from just after its start code, so that
      // one bad length costs one record. Nothing is allocated for it.
      if (at < 0 || header.RecordSize() > kMaxUnindexedRecordSize) {
        if (!ResyncToStartCode(at + static_cast<int64_t>(kStartCodeSize))) {
          if (!moveOn()) return kEnd;
        }
        continue;
      }
      // A length that runs past the end of the file (measured again, as it
      // may be growing) is a damaged length when records follow its start
      // code, and otherwise the record a recorder is still writing (or died
      // writing): the end of the data there is so far. The position goes
      // back to its start, so that it is read whole once it is there.
      const uint64_t recordEnd = static_cast<uint64_t>(at) + header.RecordSize();
      const auto fits = [&] { return recordEnd <= static_cast<uint64_t>(curFileSize_); };
      if (!fits() && !(Remeasure() && fits())) {
        if (ResyncToStartCode(at + static_cast<int64_t>(kStartCodeSize))) continue;
        file_->Seek(at, SeekFrom::kBegin);
        if (!moveOn()) return kEnd;
        continue;
      }
      // A record whose end does not chain while a record that holds up
      // begins inside it (bytes of it were cut out, or its length was
      // damaged) is passed over: it would deliver the bytes of that record
      // as its own. The search goes on at that record.
      if (!fromSeek && !ChainsInFile(*file_, recordEnd, curFileSize_)) {
        if (ResyncToStartCode(at + static_cast<int64_t>(kStartCodeSize)) &&
            static_cast<uint64_t>(file_->Tell()) < recordEnd) {
          continue;
        }
      }
      // The looks at the bytes after it moved the stream.
      if (!fromSeek) file_->Seek(at + static_cast<int64_t>(kFrameHeaderSize), SeekFrom::kBegin);
    }

    if (out->request != kRequestNoMissingReports && keyFramesOnly_ == 0 &&
        header.IsVideo()) {
      if (audioRecent_ == 0 && nextFrameNo_ != kNoFrameNo && nextFrameNo_ < header.frameNo &&
          header.frameNo - nextFrameNo_ < kMaxReportedGap) {
        out->timestampMs = FrameTime(nextFrameNo_) - firstMs_;
        ++nextFrameNo_;
        // The record is read again next time (from the read-ahead, the
        // position stays deferred at it).
        if (!fromSeek && whole == nullptr) file_->Seek(at, SeekFrom::kBegin);
        return kMissingFrame;
      }
      nextFrameNo_ = header.frameNo + 1;
    }

    out->type = static_cast<uint8_t>(header.type & 0x0F);
    size_t dataIndex = 0;
    if (fromSeek) {
      // Already whole in the buffer; reading goes on after it.
      dataIndex = seekRecordIndex_;
      seekRecordOffset_ = -1;
      deferredPosition_ = at + static_cast<int64_t>(seekRecordLength_);
    } else if (whole != nullptr) {
      // One copy, from the read-ahead to the buffer.
      if ((bufferCapacity_ < header.length || buffer_.empty()) && !EnsureBuffer(header.length)) {
        deferredPosition_ = at + static_cast<int64_t>(kFrameHeaderSize);
        return kNoMemory;
      }
      std::memcpy(buffer_.data(), whole, static_cast<size_t>(header.RecordSize()));
      deferredPosition_ = at + static_cast<int64_t>(header.RecordSize());
    } else {
      if (!EnsureBuffer(header.length)) return kNoMemory;
      std::memcpy(buffer_.data(), head, sizeof head);
      if (file_->Read(buffer_.data() + kFrameHeaderSize, header.length) < header.length) {
        file_->Seek(at, SeekFrom::kBegin);
        if (!moveOn()) return kEnd;
        continue;
      }
    }
    uint8_t* buf = buffer_.data() + dataIndex;
    out->data = buf;
    out->length = static_cast<uint32_t>(header.RecordSize());

    if (keyFramesOnly_ != 0) {
      if (!header.IsKey()) continue;
      positionMs_ = FrameTime(header.frameNo) - firstMs_;
      out->streamParam = headerType_;
      out->timestampMs = positionMs_;
      nextFrameNo_ = header.frameNo + 1;
      lastKeyOffset_ = at;
      lastKeyFileIndex_ = curFileIndex_;
      out->status = static_cast<uint16_t>(audioRecent_);
      return 0;
    }

    if (!header.IsVideo()) {
      videoSinceAudio_ = 0;
      audioRecent_ = 1;
      out->timestampMs = 0;
      out->streamParam = headerValue_;
      out->status = 1;
      return 0;
    }

    if (++videoSinceAudio_ > kVideoAfterAudio) audioRecent_ = 0;
    nextFrameNo_ = header.frameNo + 1;
    positionMs_ = FrameTime(header.frameNo) - firstMs_;
    out->streamParam = headerType_;
    out->timestampMs = positionMs_;
    if (header.IsKey()) {
      lastKeyOffset_ = at;
      lastKeyFileIndex_ = curFileIndex_;
    }
    out->status = static_cast<uint16_t>(audioRecent_);
    return 0;
  }
}

bool CStreamReader::FindKeyFrameBefore(int64_t before, int64_t* found) {
  int64_t top = before;
  for (;;) {
    if (top <= 0) {
      if (curFileIndex_ == 0) return false;
      if (!OpenFileAt(--curFileIndex_)) return false;
      extended_ = ProbeStream(*file_);
      top = curFileSize_;
    }
    const bool extended = extended_ == 1;
    size_t span = extended ? kExtendedHeaderSize : kFrameHeaderSize;
    int64_t at = ScanBackward(*file_, buffer_.data(), ScanBlockSize(), top, span,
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
    extended_ = ProbeStream(*file_);
  }
  file_->Seek(lastKeyOffset_, SeekFrom::kBegin);

  int64_t keyAt = -1;
  if (!FindKeyFrameBefore(lastKeyOffset_, &keyAt)) {
    // The start of the list: with looping, go on from the end of the last
    // file, without a pause; a second arrival at the start ends the call.
    positionMs_ = 0;
    if (loop_ == 0) return kEnd;
    uint32_t last = PathCount() == 0 ? 0 : PathCount() - 1;
    if (!OpenFileAt(last)) return kEnd;
    extended_ = ProbeStream(*file_);
    curFileIndex_ = last;
    if (!FindKeyFrameBefore(curFileSize_, &keyAt)) {
      positionMs_ = 0;
      return kEnd;
    }
  }

  lastKeyOffset_ = keyAt;
  lastKeyFileIndex_ = curFileIndex_;
  const bool extended = extended_ == 1;
  size_t headSize = extended ? kExtendedHeaderSize : kFrameHeaderSize;
  uint8_t head[kExtendedHeaderSize];
  if (ReadAt(*file_, keyAt, head, headSize) < headSize) return kEnd;
  if (!HasStartCode(head)) return kEnd;
  if (extended && !HasFrameExtension(head)) return kEnd;
  FrameHeader header = FrameHeader::DecodeFrom(head);
  out->type = static_cast<uint8_t>(header.type & 0x0F);
  if (extended && header.length < kFrameExtensionSize) return kEnd;
  // A record that runs past the end of its file (measured again, as it may
  // be growing) can't be read whole.
  const uint64_t recordEnd = static_cast<uint64_t>(keyAt) + header.RecordSize();
  const auto fits = [&] { return recordEnd <= static_cast<uint64_t>(curFileSize_); };
  if (!fits() && !(Remeasure() && fits())) return kEnd;
  if (!EnsureBuffer(header.length)) return kNoMemory;
  uint8_t* buf = buffer_.data();
  std::memcpy(buf, head, headSize);
  size_t rest = header.length - (extended ? kFrameExtensionSize : 0);
  if (file_->Read(buf + headSize, rest) < rest) return kEnd;

  out->data = buf;
  out->length = static_cast<uint32_t>(header.RecordSize());
  positionMs_ = FrameTime(header.frameNo) - firstMs_;
  out->streamParam = headerType_;
  out->timestampMs = positionMs_;
  return 0;
}

}  // namespace jq
