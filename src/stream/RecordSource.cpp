#include "stream/RecordSource.h"

#include <algorithm>
#include <cstring>

#include "format/RecordChain.h"

namespace jq {

bool CRecordSource::Open(CFileSystem& fileSystem, const std::string& path) {
  Close();
  file_ = fileSystem.OpenShared(path);
  if (!file_) return false;
  size_ = file_->Size();
  if (size_ < 0) {
    Close();
    return false;
  }
  return true;
}

void CRecordSource::Close() {
  file_.reset();
  size_ = 0;
  remeasured_ = false;
  DropWindow();
  // A window grown for a large record or a long search is not kept.
  if (window_.size() > kLead + kReadAheadSize) window_.Release();
}

bool CRecordSource::Remeasure() {
  if (!file_ || remeasured_) return false;
  remeasured_ = true;
  const int64_t size = file_->Size();
  if (size <= size_) return false;
  size_ = size;
  return true;
}

size_t CRecordSource::ReadAt(int64_t at, void* dst, size_t size) {
  if (!file_ || at < 0 || size == 0) return 0;
  size_t got = 0;
  // A read that fails part way still delivers the bytes it read.
  file_->ReadAt(static_cast<uint64_t>(at), dst, size, &got);
  return got;
}

void CRecordSource::DropWindow() {
  start_ = 0;
  begin_ = 0;
  end_ = 0;
}

size_t CRecordSource::HeldFrom(int64_t at) const {
  if (begin_ >= end_ || at < start_) return 0;
  const int64_t heldEnd = start_ + static_cast<int64_t>(end_ - begin_);
  return at <= heldEnd ? static_cast<size_t>(heldEnd - at) : 0;
}

const uint8_t* CRecordSource::Fill(int64_t at, size_t size, size_t* got) {
  *got = 0;
  if (at < 0) return nullptr;
  size_t keep = HeldFrom(at);
  const bool inWindow = begin_ < end_ && at >= start_ && keep + (at - start_) == end_ - begin_;
  if (keep >= size) {
    *got = keep;
    return window_.data() + begin_ + (at - start_);
  }
  uint8_t* base = window_.data();
  // Room right after what the window holds: read the rest there.
  if (inWindow && end_ + (size - keep) <= window_.size()) {
    const size_t n = ReadAt(at + static_cast<int64_t>(keep), base + end_, size - keep);
    begin_ += static_cast<size_t>(at - start_);
    start_ = at;
    end_ += n;
    *got = keep + n;
    return base + begin_;
  }
  // Else the kept bytes go in front of the page boundary at kLead and the
  // rest is read there; what does not fit in front is read again.
  if (!inWindow || keep > kLead) keep = 0;
  if (window_.size() < kLead + (size - keep)) {
    keep = 0;
    DropWindow();
    if (!window_.Reset(kLead + std::max(size, kReadAheadSize), false)) {
      // Every read needs a window: go back to the smallest one.
      window_.Reset(kLead + kReadAheadSize, false);
      return nullptr;
    }
    base = window_.data();
  }
  if (keep > 0) std::memmove(base + kLead - keep, base + begin_ + (at - start_), keep);
  const size_t n = ReadAt(at + static_cast<int64_t>(keep), base + kLead, size - keep);
  start_ = at;
  begin_ = kLead - keep;
  end_ = kLead + n;
  *got = keep + n;
  return base + begin_;
}

CRecordSource::RecordStatus CRecordSource::Look(int64_t at, Record* record, bool fresh,
                                                bool* filled) {
  size_t available = HeldFrom(at);
  const uint8_t* p = available > 0 ? window_.data() + begin_ + (at - start_) : nullptr;
  if (available < kFrameHeaderSize) {
    p = Fill(at, kReadAheadSize, &available);
    *filled = true;
    if (p == nullptr) return RecordStatus::kNoMemory;
    // The end of the file as it was measured: a file still being written
    // may have grown since.
    if (available < kFrameHeaderSize && Remeasure()) p = Fill(at, kReadAheadSize, &available);
    if (p == nullptr) return RecordStatus::kNoMemory;
    if (available < kFrameHeaderSize) return RecordStatus::kShort;
  }
  if (!HasStartCode(p)) return RecordStatus::kNoStartCode;
  record->at = at;
  record->header = FrameHeader::DecodeFrom(p);
  const uint64_t size = record->header.RecordSize();
  if (size > kMaxUnindexedRecordSize) return RecordStatus::kTooLarge;
  const uint64_t end = static_cast<uint64_t>(at) + size;
  const auto fits = [&] { return end <= static_cast<uint64_t>(size_); };
  if (!fits() && !(Remeasure() && fits())) return RecordStatus::kPastEnd;
  const size_t peek =
      static_cast<size_t>(std::min<uint64_t>(kChainPeekSize, static_cast<uint64_t>(size_) - end));
  if (available < size + peek) {
    // Read whole records only: one larger than a block gets a read of its
    // own size.
    p = Fill(at, std::max(static_cast<size_t>(size) + peek, kReadAheadSize), &available);
    *filled = true;
    if (p == nullptr) return RecordStatus::kNoMemory;
    if (available < size) return RecordStatus::kCut;
  }
  record->bytes = p;
  const uint8_t* next = p + size;
  if (available < size + peek) return RecordStatus::kNoChain;
  if (RecordStartFollows(next, peek)) return RecordStatus::kWhole;
  if (!IsUnwritten(next, peek)) return RecordStatus::kNoChain;
  // Zeros after it: the end of what a recorder has written so far, and
  // bytes held from before may have been zeros that it has filled in since.
  *filled = false;
  return fresh ? RecordStatus::kWhole : RecordStatus::kNoChain;
}

CRecordSource::RecordStatus CRecordSource::RecordAt(int64_t at, Record* record) {
  bool filled = false;
  const RecordStatus status = Look(at, record, false, &filled);
  if (filled || status == RecordStatus::kWhole || status == RecordStatus::kNoMemory ||
      status == RecordStatus::kTooLarge) {
    return status;
  }
  // Held bytes may be stale: look again at bytes all read now.
  DropWindow();
  return Look(at, record, true, &filled);
}

}  // namespace jq
