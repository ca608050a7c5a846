// Reads raw frame-stream files and lists of them played as one recording.
// Stream files have no index: they are scanned, and positioned by offset.
//
// Result codes: 0 success; -1 no path (or a path count below 1); -3 Open
// could not open its file; -4 no usable file in the list; -5 no file open;
// -6 a video frame number is missing (its time is in timestampMs); -7 no
// key frame after a seek target; -9 a seek target at or beyond the first
// file's size; -10 the end (or start) of the list, a file that failed to
// open, or a backward record that failed to read whole; -11 the buffer could
// not be allocated.
//
// One thread at a time; no lock.
#ifndef JQ_STREAM_STREAMREADER_H_
#define JQ_STREAM_STREAMREADER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FormatReader.h"
#include "format/FrameHeader.h"
#include "format/FrameTime.h"
#include "platform/AlignedBuffer.h"
#include "platform/File.h"
#include "stream/KnownKeyFrames.h"
#include "stream/RecordSource.h"

namespace jq {

class CStreamReader final : public CFormatReader {
 public:
  explicit CStreamReader(CFileSystem& fileSystem = DefaultFileSystem());
  ~CStreamReader() override;

  CStreamReader(const CStreamReader&) = delete;
  CStreamReader& operator=(const CStreamReader&) = delete;

  // Opens one file without a path list.
  int32_t Open(const char* path);
  // Opens the list: paths that can't be opened or hold no usable key frame
  // are dropped from the front; a last file without a usable tail is dropped
  // once. *outSeconds receives the time span rounded up to whole seconds.
  int32_t OpenList(const char* const* paths, int32_t count, uint32_t* outSeconds) override;
  // The span in ms and the size of the first file of the list.
  int32_t GetFileInfo(uint32_t* outDurationMs, uint32_t* outFileSize) override;
  // Follows the header's type code only, not a rate found by the probe.
  int32_t GetFilePal(uint32_t* outFlag) override;
  // Time of the last delivered video frame from the first key frame.
  int32_t GetPosition(uint32_t* outMs) override;
  // Positions at the first key frame at or after `offset` in the open file.
  int32_t SeekToOffset(uint32_t offset);
  // `position` is a fraction (0 to 1) of the first file's size.
  int32_t SetPosition(float position) override;
  // Targets the same share of the first file's size as `seconds` of the span.
  int32_t SeekToSecond(uint32_t seconds) override;
  int32_t SetLoop(uint32_t on) override;
  int32_t SetReadOrder(uint32_t order) override;
  int32_t SetReadKeyFrame(uint32_t on) override;
  int32_t GetFormatWord();
  // Writes only the FrameInfo fields it sets; out->request 4 turns the
  // missing-frame reports off. The data lives in the reader's memory until
  // the next call that reads, seeks, opens or closes.
  int32_t GetNextFrame(FrameInfo* out) override;
  int32_t Close() override;

 private:
  static constexpr uint32_t kNoFrameNo = 0xFFFFFFFF;

  // Grows the buffer to hold `size` payload bytes with a header in front.
  // The old content is not kept. The first open allocates it: a handle that
  // reads container files never does.
  bool EnsureBuffer(uint64_t size);
  // Grows the buffer to one scan block of a file of `fileSize` bytes: 3 MiB,
  // or the whole of a smaller file.
  bool EnsureScanRoom(int64_t fileSize);
  // The block a search reads at a time: 3 MiB, or less while no file needed
  // that much.
  size_t ScanBlockSize() const;
  // What the searches read through: positioned reads of the open file.
  auto ReadAtFn() {
    return [this](int64_t at, uint8_t* dst, size_t size) { return source_.ReadAt(at, dst, size); };
  }
  // True when `header`, found at `at` by a search, opens a record that a
  // frame can be: not longer than kMaxUnindexedRecordSize, whole, and ending
  // at the end of the file or at another record boundary.
  bool RecordHoldsUp(int64_t at, const FrameHeader& header);
  // 1 when the open file holds an extended record; may raise the rate to 29
  // and set the format word.
  uint32_t ProbeStream();
  // The first key frame of plausible length from `from` on.
  bool FindFirstFrame(int64_t from);
  uint32_t FindLastTimeInFile(uint32_t fromMs);
  bool FindLastTimeOfFile(const std::string& path);
  // The time of the last video record with a time after `fromMs` that a
  // walk from the record at `from` reaches, header by header, through
  // records that follow each other; 0 when there is none. Uses the buffer.
  uint32_t LastTimeByWalk(CRecordSource& source, int64_t from, int64_t size, uint32_t fromMs);

  int32_t ReadForward(FrameInfo* out);
  // The record to deliver next in forward order, from position_ on, past
  // damaged bytes: 0 when it is in *record (position_ at it), kEnd when the
  // data of the open file ends here for now (position_ where reading goes
  // on), kNoMemory when it could not be held.
  int32_t NextRecord(CRecordSource::Record* record);
  // The missing-frame report due before the video record `header`, if any.
  bool MissingFrameDue(const FrameInfo& out, const FrameHeader& header);
  // Fills `out` for the record delivered and keeps what delivery tracks.
  void Deliver(const CRecordSource::Record& record, FrameInfo* out);
  // 0 when reading goes on in the next file or, looping and `allowWrap`,
  // in the first one after a pause; `*wrapped` tells the latter.
  int32_t NextFile(bool allowWrap, bool* wrapped);
  // Moves position_ to the first record at or after `from` that holds up;
  // false (position_ unchanged) when there is none.
  bool ResyncToStartCode(int64_t from);
  int32_t ReadBackward(FrameInfo* out);
  // Backward search for a key frame from `before` in the open file and then
  // the files in front of it; false at the start of the list.
  bool FindKeyFrameBefore(int64_t before, int64_t* found);
  // Positions at the first key frame at or after `offset`: a first block
  // up to the end of the key frame that knownKeys_ knows or expects there
  // (else a small one), then reads sized by hints_ (or header reads over
  // large records), all into the source's window, where the key record is
  // left for the next forward read, each of its bytes read once.
  int32_t SeekKeyFrameFrom(uint64_t offset);

  // Opens pathList_[index] as the current file, at offset 0; false when it
  // can't be opened.
  bool OpenFileAt(uint32_t index);
  void CloseFile();
  uint32_t FrameTime(uint32_t frameNo) const {
    if (framesPerSecond_ != periodFps_) {
      periodFps_ = framesPerSecond_;
      periodMs_ = 1000.0 / framesPerSecond_;
    }
    return StreamFrameTimeMsAt(frameNo, periodMs_);
  }
  uint32_t PathCount() const;

  CFileSystem& fileSystem_;

  uint32_t formatWord_ = 0;
  uint32_t extended_ = 0;
  // The open file; where forward reading goes on in it.
  CRecordSource source_;
  int64_t position_ = 0;
  // Key frames of the open file met so far, and the key frame that forward
  // reading has read every record from (the last one it delivered, or the
  // one backward reading delivered; -1 after a seek or a change of file).
  CKnownKeyFrames knownKeys_;
  int64_t lastForwardKey_ = -1;
  // What seeks learn about the open stream to size their reads: a key
  // frame's number, the greatest common divisor of the gaps between the key
  // frame numbers seen, and the sizes of the records walked over. Only the
  // sizes of reads depend on it, never what a seek finds.
  struct SeekHints {
    bool haveKey = false;
    uint32_t keyNo = 0;
    uint32_t interval = 0;  // 0 while unknown
    uint32_t gaps = 0;      // key-frame gaps folded into `interval`
    uint32_t keyBytes = 0;  // a running mean of the key records' sizes
    uint32_t keyMiss = 0;   // and of how far they are from it
    uint64_t otherBytes = 0;
    uint64_t otherCount = 0;
  };
  SeekHints hints_;
  // Bytes from the video record numbered `nextNo` to the end of the key
  // frame expected next, as the hints have it; 0 when they can't tell.
  uint64_t ExpectedBytesToKeyEnd(uint32_t nextNo) const;
  void LearnKeyFrame(uint32_t frameNo, uint64_t size);
  uint32_t firstMs_ = 0;
  uint32_t lastMs_ = 0;
  uint32_t durationMs_ = 0;
  int64_t startOffset_ = 0;
  uint64_t fileSize_ = 0;  // the first file's
  uint32_t headerValue_ = 0;
  uint32_t headerType_ = 0;
  uint32_t positionValid_ = 0;
  uint32_t loop_ = 0;
  uint32_t positionMs_ = 0;
  int64_t lastKeyOffset_ = 0;
  uint32_t lastKeyFileIndex_ = 0;
  uint32_t ntscFlag_ = 0;
  int32_t videoSinceAudio_ = 0;
  uint32_t audioRecent_ = 0;
  uint64_t bufferCapacity_ = 0;
  CAlignedBuffer buffer_;  // bufferCapacity_ + 100 bytes
  int32_t framesPerSecond_ = 25;
  // FrameTime's period, worked out for periodFps_ frames per second.
  mutable int32_t periodFps_ = 0;
  mutable double periodMs_ = 0;
  uint32_t forward_ = 1;
  uint32_t keyFramesOnly_ = 0;
  std::vector<std::string> pathList_;
  uint32_t curFileIndex_ = 0;
  uint32_t fileCount_ = 0;
  uint32_t nextFrameNo_ = kNoFrameNo;
};

}  // namespace jq

#endif  // JQ_STREAM_STREAMREADER_H_
