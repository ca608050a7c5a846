// The stream reader's object, its buffer, the probe and the opens.
#include "stream/StreamReader.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/Results.h"
#include "format/FrameExtension.h"
#include "format/FrameTime.h"
#include "format/NtscType.h"
#include "format/StreamHeader.h"
#include "stream/StreamScanner.h"

namespace jq {
namespace {

// Room beyond the capacity for a record's header and extension in front of
// a payload of the full capacity.
constexpr uint64_t kBufferSlack = 100;
// The buffer holds one scan block of the largest file opened (3 MiB once a
// file is that large), and never less than this: a reader of small files
// doesn't pay for 3 MiB it never reads into.
constexpr uint64_t kMinBufferCapacity = kFirstScanBlockSize;

// Probing stops at this many plausible records, or at the end of this many
// bytes from the start of the file.
constexpr int kProbeHits = 10;
constexpr uint64_t kProbeSpan = kScanBlockSize;

// The forward walk over chained records reads blocks of this size while the
// records are small, and the header alone of each larger one.
constexpr size_t kWalkBlock = 64 * 1024;
constexpr uint64_t kWalkSmallRecord = 16 * 1024;

// Bytes kept clear of a tail block's end when the last time of a file is
// looked for: a header, or a header and extension, and 3 more.
constexpr size_t kPlainTail = 15;
constexpr size_t kExtendedTail = 47;

}  // namespace

CStreamReader::CStreamReader(CFileSystem& fileSystem) : fileSystem_(fileSystem) {}

CStreamReader::~CStreamReader() {
  Close();
  buffer_.Release();
  bufferCapacity_ = 0;
}

bool CStreamReader::EnsureBuffer(uint64_t size) {
  if (bufferCapacity_ >= size && !buffer_.empty()) return true;
  buffer_.Release();
  bufferCapacity_ = 0;
  uint64_t capacity = std::max(size, kMinBufferCapacity);
  // Every byte is read into the buffer before it is looked at: no zero-fill.
  if (capacity <= std::numeric_limits<size_t>::max() - kBufferSlack &&
      buffer_.Reset(static_cast<size_t>(capacity + kBufferSlack), false)) {
    bufferCapacity_ = capacity;
    return true;
  }
  // Every search reads into this buffer: after a grow that failed, go back
  // to the smallest one rather than leave none.
  if (capacity > kMinBufferCapacity &&
      buffer_.Reset(static_cast<size_t>(kMinBufferCapacity + kBufferSlack), false)) {
    bufferCapacity_ = kMinBufferCapacity;
  }
  return false;
}

bool CStreamReader::EnsureScanRoom(int64_t fileSize) {
  const uint64_t size = fileSize < 0 ? 0 : static_cast<uint64_t>(fileSize);
  return EnsureBuffer(std::min<uint64_t>(size, kScanBlockSize));
}

size_t CStreamReader::ScanBlockSize() const {
  return static_cast<size_t>(std::min<uint64_t>(bufferCapacity_, kScanBlockSize));
}

uint32_t CStreamReader::PathCount() const {
  return std::min(fileCount_, static_cast<uint32_t>(pathList_.size()));
}

bool CStreamReader::OpenFileAt(uint32_t index) {
  CloseFile();
  if (index >= pathList_.size()) return false;
  if (!source_.Open(fileSystem_, pathList_[index]) || !EnsureScanRoom(source_.Size())) {
    CloseFile();
    return false;
  }
  return true;
}

bool CStreamReader::RecordHoldsUp(int64_t at, const FrameHeader& header) {
  if (header.RecordSize() > kMaxUnindexedRecordSize) return false;
  const int64_t end = at + static_cast<int64_t>(header.RecordSize());
  if (end > source_.Size() && !(source_.Remeasure() && end <= source_.Size())) return false;
  if (end == source_.Size()) return true;
  uint8_t next[4];
  return source_.ReadAt(end, next, sizeof next) == sizeof next && IsRecordBoundary(next);
}

void CStreamReader::CloseFile() {
  source_.Close();
  position_ = 0;
  knownKeys_.Clear();
  lastForwardKey_ = -1;
}

uint32_t CStreamReader::ProbeStream() {
  uint32_t result = 0;
  int hits = 0;
  ScanOptions options;
  options.kind = BoundaryKind::kAnyRecord;
  options.minRead = 5;  // a read of 4 bytes or fewer ends the probe
  // A preallocated file may hold gigabytes of zeros after a few records:
  // the probe looks at the first 3 MiB only.
  options.end = static_cast<int64_t>(kProbeSpan);
  ScanForward(ReadAtFn(), buffer_.data(), ScanBlockSize(), 0, options,
              [&](int64_t, const uint8_t* p, size_t available) {
                if (available < kExtendedHeaderSize) return true;
                FrameHeader header = FrameHeader::DecodeFrom(p);
                if (HasFrameExtension(p)) {
                  result = 1;
                  if (ExtensionVideoStandard(p) == kVideoStandard29Fps) {
                    framesPerSecond_ = kNtscFramesPerSecond;
                  }
                  if (header.IsAudio()) {
                    formatWord_ = ExtensionAudioFormat(p) == kAudioFormatWordOne ? 1 : 0;
                    return true;
                  }
                }
                if (IsPlausibleRecord(header) && ++hits >= kProbeHits) return true;
                return false;
              });
  return result;
}

bool CStreamReader::FindFirstFrame(int64_t from) {
  FrameHeader key;
  ScanOptions options;
  options.kind = BoundaryKind::kVideo;
  options.minRead = 5;
  bool tooShort = false;
  int64_t found =
      ScanForward(ReadAtFn(), buffer_.data(), ScanBlockSize(), from, options,
                  [&](int64_t, const uint8_t* p, size_t available) {
                    if (available < kFrameHeaderSize) {
                      tooShort = true;
                      return true;
                    }
                    FrameHeader header = FrameHeader::DecodeFrom(p);
                    // Predicted frames and key frames of implausible length are passed
                    // over; a key frame of exactly 3 MiB is still accepted.
                    if (!header.IsKey()) return false;
                    if (header.length < kMinKeyFrameLength || header.length > kMaxPlausibleLength)
                      return false;
                    key = header;
                    return true;
                  });
  if (found < 0 || tooShort) return false;
  startOffset_ = found;
  firstMs_ = FrameTime(key.frameNo);
  nextFrameNo_ = key.frameNo;
  hints_ = SeekHints();
  LearnKeyFrame(key.frameNo, key.RecordSize());
  lastKeyFileIndex_ = curFileIndex_;
  lastMs_ = FindLastTimeInFile(firstMs_);
  return true;
}

uint32_t CStreamReader::FindLastTimeInFile(uint32_t fromMs) {
  // The last video header in the file whose time lies after `fromMs`,
  // within the last 3 MiB (or the whole of a smaller file). The search
  // walks down from the end, so the tail is read in blocks that grow from
  // 64 KiB: one found in a block's tail is the one the whole 3 MiB would
  // give, and most files end with one within the first block (reading 3 MiB
  // into fresh memory made most of the time of an open).
  const int64_t size = source_.Size();
  const size_t block = ScanBlockSize();
  uint8_t* buf = buffer_.data();
  bool sawHeader = false;
  for (size_t tail = std::min(kFirstScanBlockSize, block);; tail = GrowBlock(tail, block)) {
    const int64_t blockStart =
        size > static_cast<int64_t>(tail) ? size - static_cast<int64_t>(tail) : 0;
    const size_t got = source_.ReadAt(blockStart, buf, tail);
    for (size_t i = got >= kFrameHeaderSize ? got - kFrameHeaderSize + 1 : 0; i-- > 0;) {
      if (buf[i + 2] != 1 || !IsVideoBoundary(buf + i)) continue;
      sawHeader = true;
      uint32_t ms = FrameTime(FrameHeader::DecodeFrom(buf + i).frameNo);
      if (ms > fromMs) return ms;
    }
    if (tail >= block || blockStart == 0) break;
  }
  // A tail without any header (the zeros of a preallocated file its
  // recorder never filled): the records are followed from the first key
  // frame instead.
  if (sawHeader || size <= static_cast<int64_t>(block)) return 0;
  return LastTimeByWalk(source_, startOffset_, size, fromMs);
}

uint32_t CStreamReader::LastTimeByWalk(CRecordSource& source, int64_t from, int64_t size,
                                       uint32_t fromMs) {
  uint8_t* buf = buffer_.data();
  const size_t window = std::min(kWalkBlock, ScanBlockSize());
  int64_t windowStart = 0;
  size_t windowGot = 0;  // buf holds the file's bytes [windowStart, windowStart + windowGot)
  auto read = [&](int64_t at, uint8_t* dst, size_t n) { return source.ReadAt(at, dst, n); };
  uint32_t lastMs = 0;
  uint64_t lastSize = 0;
  for (int64_t at = from; at >= 0 && at + static_cast<int64_t>(kFrameHeaderSize) <= size;) {
    uint8_t head[kFrameHeaderSize];
    const uint8_t* p = nullptr;
    if (at >= windowStart && at + static_cast<int64_t>(kFrameHeaderSize) <=
                                 windowStart + static_cast<int64_t>(windowGot)) {
      p = buf + (at - windowStart);
    } else if (lastSize <= kWalkSmallRecord) {
      windowStart = at;
      windowGot = read(at, buf, window);
      if (windowGot < kFrameHeaderSize) break;
      p = buf;
    } else {
      if (read(at, head, sizeof head) < sizeof head) break;
      p = head;
    }
    // The chain ends at the first offset that holds no record.
    if (!IsRecordBoundary(p)) break;
    const FrameHeader header = FrameHeader::DecodeFrom(p);
    if (header.IsVideo()) {
      const uint32_t ms = FrameTime(header.frameNo);
      if (ms > fromMs) lastMs = ms;
    }
    lastSize = header.RecordSize();
    at += static_cast<int64_t>(lastSize);
  }
  return lastMs;
}

bool CStreamReader::FindLastTimeOfFile(const std::string& path) {
  CRecordSource f;
  if (!f.Open(fileSystem_, path)) return false;
  size_t tail = extended_ == 1 ? kExtendedTail : kPlainTail;
  const int64_t size = f.Size();
  if (!EnsureScanRoom(size)) return false;
  const size_t block = ScanBlockSize();
  int64_t blockStart = size > static_cast<int64_t>(block) ? size - static_cast<int64_t>(block) : 0;
  uint8_t* buf = buffer_.data();
  size_t got = f.ReadAt(blockStart, buf, block);
  if (got <= tail) {
    lastMs_ = 0;
    return false;
  }
  uint32_t previousMs = 0;
  uint32_t lastMs = 0;
  bool sawRecord = false;
  uint64_t walkEnd = got - tail;
  uint64_t at = 0;
  while (at < walkEnd) {
    // Straight to the next boundary: the bytes between are passed over one
    // by one all the same, but with memchr.
    at = NextBoundary(buf, static_cast<size_t>(at), got, BoundaryKind::kAnyRecord);
    if (at >= walkEnd) break;
    sawRecord = true;
    const uint8_t* p = buf + at;
    FrameHeader header = FrameHeader::DecodeFrom(p);
    if (!header.IsAudio()) {
      if (extended_ == 1 && !HasFrameExtension(p)) {
        ++at;
        continue;
      }
      previousMs = lastMs;
      lastMs = FrameTime(header.frameNo);
    }
    // The block is the file's tail: a record running past the bytes read is
    // the torn last record of the file, and its time is not trusted.
    uint64_t end = at + header.RecordSize();
    if (end > got) {
      lastMs = previousMs;
      break;
    }
    at = end;
  }
  if (!sawRecord && blockStart > 0) {
    // A tail without any record (the zeros of a preallocated file its
    // recorder never filled): the records are followed from the first one
    // within the file's first 3 MiB.
    ScanOptions options;
    options.kind = BoundaryKind::kAnyRecord;
    options.end = static_cast<int64_t>(kProbeSpan);
    const int64_t first =
        ScanForward([&f](int64_t from, uint8_t* dst, size_t n) { return f.ReadAt(from, dst, n); },
                    buf, block, 0, options, [](int64_t, const uint8_t*, size_t) { return true; });
    if (first >= 0) lastMs = LastTimeByWalk(f, first, size, 0);
  }
  lastMs_ = lastMs;
  return lastMs != 0;
}

int32_t CStreamReader::OpenList(const char* const* paths, int32_t count, uint32_t* outSeconds) {
  curFileIndex_ = 0;
  fileCount_ = static_cast<uint32_t>(count);
  if (paths == nullptr || count < 1) return kNoPath;

  pathList_.clear();
  for (int32_t i = 0; i < count; ++i) pathList_.emplace_back(paths[i] != nullptr ? paths[i] : "");
  CloseFile();
  forward_ = 1;
  keyFramesOnly_ = 0;
  ntscFlag_ = 0;
  if (outSeconds != nullptr) *outSeconds = 0;
  videoSinceAudio_ = 0;
  audioRecent_ = 0;
  headerType_ = 0;
  headerValue_ = 0;
  int32_t typeCode = kDefaultTypeCode;

  if (!EnsureBuffer(kMinBufferCapacity)) return kNoMemory;

  // Drop unusable files from the front until one holds a key frame and a
  // span after it.
  for (;;) {
    if (pathList_.empty()) {
      Close();
      return kNoUsableFile;
    }
    if (!OpenFileAt(0)) {
      pathList_.erase(pathList_.begin());
      continue;
    }
    fileSize_ = static_cast<uint64_t>(source_.Size());
    uint8_t head[kStreamHeaderSize];
    size_t got = source_.ReadAt(0, head, sizeof head);
    bool hasHeader = false;
    if (got == sizeof head) {
      StreamHeader header = StreamHeader::DecodeStream(head);
      if (header.IsValid()) {
        hasHeader = true;
        headerType_ = header.typeCode;
        typeCode = header.typeCode;
        headerValue_ = header.value;
      }
    }
    ntscFlag_ = static_cast<uint32_t>(IsNtscType(typeCode));
    framesPerSecond_ = ntscFlag_ == 1 ? kNtscFramesPerSecond : kPalFramesPerSecond;
    extended_ = ProbeStream();
    if (FindFirstFrame(hasHeader ? static_cast<int64_t>(kStreamHeaderSize) : 0) &&
        lastMs_ > firstMs_) {
      break;
    }
    CloseFile();
    pathList_.erase(pathList_.begin());
  }

  fileCount_ = static_cast<uint32_t>(pathList_.size());
  if (fileCount_ > 1 && !FindLastTimeOfFile(pathList_.back())) {
    pathList_.pop_back();
    --fileCount_;
    FindLastTimeOfFile(pathList_.back());  // its outcome shows in lastMs_
  }
  if (lastMs_ <= firstMs_) {
    Close();
    if (outSeconds != nullptr) *outSeconds = 0;
    return kNoUsableFile;
  }

  durationMs_ = lastMs_ - firstMs_;
  positionValid_ = 1;
  positionMs_ = 0;
  lastKeyFileIndex_ = 0;
  lastKeyOffset_ = startOffset_;
  position_ = startOffset_;
  if (outSeconds != nullptr) *outSeconds = durationMs_ / 1000 + (durationMs_ % 1000 != 0 ? 1 : 0);
  return kOk;
}

int32_t CStreamReader::Open(const char* path) {
  if (path == nullptr) return kNoPath;
  if (!EnsureBuffer(kMinBufferCapacity)) return kNoMemory;
  Close();
  nextFrameNo_ = kNoFrameNo;
  videoSinceAudio_ = 0;
  audioRecent_ = 0;
  if (!source_.Open(fileSystem_, path)) return kOpenFailed;
  if (!EnsureScanRoom(source_.Size())) {
    CloseFile();
    return kNoMemory;
  }
  extended_ = ProbeStream();
  fileSize_ = static_cast<uint64_t>(source_.Size());
  if (!FindFirstFrame(0) || lastMs_ <= firstMs_) {
    Close();
    return kNoUsableFile;
  }
  durationMs_ = lastMs_ - firstMs_;
  position_ = startOffset_;
  return kOk;
}

int32_t CStreamReader::Close() {
  CloseFile();
  nextFrameNo_ = 0;
  firstMs_ = 0;
  lastMs_ = 0;
  durationMs_ = 0;
  startOffset_ = 0;
  fileSize_ = 0;
  headerValue_ = 0;
  headerType_ = 0;
  return kOk;
}

int32_t CStreamReader::GetFileInfo(uint32_t* outDurationMs, uint32_t* outFileSize) {
  if (!source_.IsOpen()) return kStreamClosed;
  if (outDurationMs != nullptr) *outDurationMs = durationMs_;
  if (outFileSize != nullptr) {
    *outFileSize = static_cast<uint32_t>(std::min<uint64_t>(fileSize_, 0xFFFFFFFFu));
  }
  return kOk;
}

int32_t CStreamReader::GetFilePal(uint32_t* outFlag) {
  if (!source_.IsOpen()) return kStreamClosed;
  if (outFlag != nullptr) *outFlag = ntscFlag_;
  return kOk;
}

int32_t CStreamReader::GetFormatWord() { return static_cast<int32_t>(formatWord_); }

}  // namespace jq
