/*
 * Builds synthetic container files in memory and drains a reader into plain values that can be
 * compared. The Add methods append records to one growing byte buffer and, for video, index
 * entries to a parallel list. Frame number, counts and largest record carry over from call to
 * call, so the order of the Add calls determines the result. The output methods return new byte
 * vectors and leave the image unchanged, so it can be extended after taking one.
 */
#include "support/ContainerImage.h"

namespace {

uint32_t GetLe32FromPointer(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

namespace jq::test {

std::vector<Delivery> ReadFrames(CFormatReader& reader, int32_t* endCode, size_t limit) {
  std::vector<Delivery> frames;
  *endCode = 0;
  while (frames.size() < limit) {
    FrameInfo info;
    int32_t result = reader.GetNextFrame(&info);
    if (result != 0) {
      *endCode = result;
      break;
    }
    // The frame number is read from bytes 8 to 11 of the frame data, so each delivered frame must
    // have at least 12 readable bytes.
    frames.push_back({info.type, info.timestampMs, info.length, GetLe32FromPointer(info.data + 8),
                      info.streamParam});
  }
  return frames;
}

// Header offsets 32 to 79 stay zero here; Finalized fills them in its own copy.
ContainerImage::ContainerImage(uint8_t typeCode, uint32_t videoStandard, uint16_t audioValue)
    : records_(80, 0), videoStandard_(videoStandard) {
  records_[0] = 'J';
  records_[1] = 'Q';
  records_[2] = 'D';
  records_[3] = 'V';
  records_[4] = typeCode;                          // type code
  records_[5] = typeCode;                          // its copy
  records_[6] = static_cast<uint8_t>(audioValue);  // audio value, little-endian
  records_[7] = static_cast<uint8_t>(audioValue >> 8);
  PutLe32(records_, 16, 0xA0B0C0D0);  // marker
  PutLe32(records_, 20, 0x2001);      // version
  PutLe32(records_, 24, 80);          // header size
  PutLe32(records_, 28, videoStandard);
}

void ContainerImage::AddVideo(uint8_t type, uint32_t frameNo, uint32_t payloadSize) {
  // The missing numbers, with wrap-around: a number at or below the
  // previous one gives a negative count.
  const int32_t gap = static_cast<int32_t>(frameNo - lastFrameNo_ - 1u);
  // With last number 10, frame 14 gives gap 3 and three fillers; frame 10 gives -1 and none.
  if (fillGaps_ && anyVideo_ && gap > 0 && gap <= 999 && !entries_.empty()) {
    // Taken by value, because push_back may reallocate the vector and leave a reference dangling.
    Entry last = entries_.back();
    for (uint32_t k = 1; k <= static_cast<uint32_t>(gap); ++k) {
      // The mask keeps the size bits and drops the key flag and old repeat count. All fillers
      // point at the same earlier record, numbered k = 1, 2, 3.
      entries_.push_back({last.offset, (last.word & 0x1FFFFF) | (k << 21)});
    }
  }
  Bytes record = Record(type, frameNo, payloadSize);
  uint32_t size = static_cast<uint32_t>(record.size());
  // DataEnd() must be taken before the record is appended, so that the entry holds the record's
  // start.
  entries_.push_back({DataEnd(), size | (type == 14 ? 0x80000000u : 0u)});
  Append(records_, record);
  ++videoCount_;
  if (type == 14) ++keyCount_;
  if (size > maxRecord_) maxRecord_ = size;
  anyVideo_ = true;
  lastFrameNo_ = frameNo;
}

void ContainerImage::AddAudio(uint32_t payloadSize) {
  // Audio reuses the last video frame number and gets no entry, but counts towards the largest
  // record.
  Bytes record = AudioFrame(lastFrameNo_, payloadSize);
  if (record.size() > maxRecord_) maxRecord_ = static_cast<uint32_t>(record.size());
  Append(records_, record);
}

void ContainerImage::AddRaw(const Bytes& bytes) { Append(records_, bytes); }

void ContainerImage::AddFrames(uint32_t count, uint32_t keyEvery, bool withAudio) {
  // Numbering continues after the last video frame. Keys fall on multiples of keyEvery, which must
  // not be zero, not on the first frame of each call.
  uint32_t first = anyVideo_ ? lastFrameNo_ + 1 : 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t frameNo = first + i;
    if (frameNo % keyEvery == 0) {
      AddKey(frameNo);
    } else {
      AddP(frameNo);
    }
    if (withAudio) AddAudio();
  }
}

Bytes ContainerImage::Unfinished() const { return records_; }

Bytes ContainerImage::Finalized() const {
  Bytes file = records_;
  uint32_t n = EntryCount();
  uint64_t indexOffset = file.size();
  PutLe32(file, 32, videoCount_);
  PutLe32(file, 36, keyCount_);
  PutLe32(file, 40, maxRecord_);
  PutLe32(file, 44, n);
  // The product is truncated: 100 entries give 4000 or 3333.
  PutLe32(file, 48, videoStandard_ == 0 ? n * 40 : static_cast<uint32_t>(n * 33.33));
  PutLe32(file, 52, n * 8);
  PutLe64(file, 56, indexOffset);
  PutLe64(file, 64, indexOffset + 8ull * n);
  Append(file, IndexBytes(entries_, n));
  return file;
}

Bytes ContainerImage::Sidecar(size_t count) const { return IndexBytes(entries_, count); }

Bytes ContainerImage::WriterSidecar() const {
  size_t n = entries_.size();
  // 41 entries give 40, but 40 give only 20. Zero is handled apart because n - 1 would wrap
  // around.
  return Sidecar(n == 0 ? 0 : 20 * ((n - 1) / 20));
}

// `count` must not exceed the number of entries; there is no bounds check.
Bytes ContainerImage::IndexBytes(const std::vector<Entry>& entries, size_t count) {
  Bytes bytes(8 * count);
  for (size_t i = 0; i < count; ++i) {
    PutLe32(bytes, 8 * i, entries[i].offset);
    PutLe32(bytes, 8 * i + 4, entries[i].word);
  }
  return bytes;
}

}  // namespace jq::test
