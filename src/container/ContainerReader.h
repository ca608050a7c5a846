// Reads container files: validates the header, repairs an unfinished file
// from its sidecar index or by walking its records, and delivers frames
// forward through all records, forward through key frames, or backward
// through key frames, with seeking and looping.
//
// One thread at a time; no lock. The reader's owner (the reader object of a
// handle) runs the calls from several threads one after another.
#ifndef JQ_CONTAINER_CONTAINERREADER_H_
#define JQ_CONTAINER_CONTAINERREADER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/IndexRebuilder.h"
#include "container/IndexTable.h"
#include "container/KeyFrameTable.h"
#include "core/FormatReader.h"
#include "format/ContainerHeader.h"
#include "format/FrameHeader.h"
#include "platform/AlignedBuffer.h"
#include "platform/File.h"

namespace jq {

class CContainerReader final : public CFormatReader {
 public:
  // A rebuilt index (from a sidecar or a scan) never holds more than
  // `maxEntries` entries; a finalized index is read whole when the file
  // holds it.
  explicit CContainerReader(CFileSystem& fileSystem = DefaultFileSystem(),
                            uint32_t maxEntries = kMaxScannedEntries);
  ~CContainerReader() override;

  CContainerReader(const CContainerReader&) = delete;
  CContainerReader& operator=(const CContainerReader&) = delete;

  // 0 on success; -1 when the file can't be opened or its 80-byte header
  // can't be read; -2 when it is not a container file.
  int32_t Open(const char* path);
  // Opens paths[0] only; *outSeconds receives the duration in whole seconds.
  // -2 when `count` is below 1, else Open's result.
  int32_t OpenList(const char* const* paths, int32_t count, uint32_t* outSeconds) override;
  // The header's duration and the low 32 bits of its file end; -2 when closed.
  int32_t GetFileInfo(uint32_t* outDurationMs, uint32_t* outFileSize) override;
  // The header's video-standard flag as stored; -2 when closed.
  int32_t GetFilePal(uint32_t* outFlag) override;
  // The time of the last frame delivered; a seek doesn't change it.
  int32_t GetPosition(uint32_t* outMs) override;
  // Accepted and ignored: a container has no byte-offset seek.
  int32_t SeekToOffset(uint32_t offset);
  // Moves to a percentage (0 to 100) of the entries; out of range: entry 0.
  int32_t SetPosition(float percent) override;
  // Moves to the entry of a whole second; beyond the end: entry 0.
  int32_t SeekToSecond(uint32_t seconds) override;
  int32_t SetLoop(uint32_t on) override;          // all 32 bits count
  int32_t SetReadOrder(uint32_t order) override;  // low byte: 0 backward
  int32_t SetReadKeyFrame(uint32_t on) override;  // low byte: key frames only
  int32_t GetFormatWord();                        // always 0
  // 0 with a frame in *out; -2 when closed or the record lies outside the
  // frame data; -7 when the record can't be read whole (a record too large
  // to take is passed over, a failed read is tried again by the next call)
  // or the memory of the key-frame table can't be had; -10 at the end (or the start, backward)
  // without looping. On any failure *out is all zero. Forward through all records, a video record
  // is the frame of its own entry and the audio after the last one is delivered before the end.
  int32_t GetNextFrame(FrameInfo* out) override;
  // Closes the file and frees the index and buffers; the settings return to
  // forward, all records, no looping.
  int32_t Close() override;

 private:
  static constexpr int64_t kNone = -1;

  // Opens `path` into *shared, reads and validates its header and measures
  // it; an unfinished file comes back with header_.indexOffset 0.
  int32_t ReadHeader(const std::string& path, std::unique_ptr<CSharedFile>* shared, int64_t* size);
  // The two roads of Open after the header is validated. `repair`, when
  // given, is the claim on the file under which the repair is written back.
  int32_t OpenFinalized(const std::string& path, uint64_t fileSize);
  int32_t OpenUnfinished(const std::string& path, CSharedFile& shared, uint64_t fileSize,
                         std::unique_ptr<CStream> repair);
  // Finishes the repaired file into `file` (FinishContainer: the index at
  // the end of the frame data, the cut after it, the header last), once
  // TailMayBeCut has allowed the cut.
  bool WriteBack(CStream& file);

  // Damaged files (ContainerReaderDamage.cpp).
  // After the open of a finalized file: a bounded sample of its index is
  // checked against the records; when it fails the index is rebuilt in
  // memory, when it holds a sidecar that nobody writes is removed.
  void CheckFinalized(const std::string& path, uint64_t fileSize);
  // True when the index lies inside the file and its first, last and a
  // bounded sample of entries between them name records that begin with a
  // video header of the entry's size and key flag.
  bool SampledIndexHolds(uint64_t fileSize);
  // Replaces the index by a scan of the frame data, in memory; at most once
  // an open.
  void RebuildIndex();
  // Takes what `rebuilder` found beside the index it filled: the stretches
  // it passed over, and the header's counts and duration for that index.
  void TakeRebuilt(CIndexRebuilder& rebuilder);
  // True when the bytes from `end` to `fileSize` may be removed by a
  // write-back: a torn last record (its header whole or cut, its payload
  // cut by the end of the file), bytes that are all zero, or an index of
  // this data (a finalization's or an interrupted write-back's).
  static bool TailMayBeCut(CSharedFile& shared, uint64_t end, uint64_t fileSize);
  // `off`, or where reading goes on when the scan passed over bytes there.
  int64_t AfterSkipped(int64_t off) const;
  // True when a record ending at `end` is followed by bytes the scan
  // passed over (the record itself held up).
  bool EndsAtSkipped(uint64_t end) const;
  // True when entry k's key flag matches the type of the buffered record,
  // which it was read for; else the record counts as not buffered.
  bool KeyFlagMatches(int32_t k);
  // A record that failed its check: on an index read from the file the
  // call is made again on a rebuilt index (kDamagedRecord); on a rebuilt
  // one reading moves on past entry k (or, sequentially, past `off`) and
  // the call reports -7.
  int32_t AfterDamage(int32_t k, int64_t off, bool sequential);

  // Frame delivery steps.
  // One call of GetNextFrame.
  int32_t NextFrame(FrameInfo* out);
  // Forward through all records, after the last record read.
  int32_t NextInFile(FrameInfo* out, int32_t n);
  // The end of the data or of the entries: -10, or entry 0 again with `loop`.
  int32_t EndOfRecording(FrameInfo* out, int32_t n);
  // Reading through the index: a seek's entry, key frames, backward.
  int32_t NextThroughIndex(FrameInfo* out, int32_t n);
  int32_t ChooseRecord(int32_t n, int64_t* off, uint32_t* size, bool* sizeKnown, int32_t* k);
  // The first entry from `k` on that isn't a filler (n when none).
  int32_t FillerRunEnd(int32_t k, int32_t n);
  // An entry's size below a frame header's can't be read as a record (-7).
  // A record whose header asks for more than the bounded read takes gives
  // -7 and, through `oversizeEnd`, the offset just after it.
  int32_t ReadRecord(int64_t off, uint32_t size, bool sizeKnown, int64_t* oversizeEnd = nullptr);
  bool MakeRoom(uint64_t size);
  // Makes the window hold `size` bytes from `off` (fewer where the frame
  // data ends or a read comes short), reading only what it doesn't hold:
  // the bytes at `off`, and in *held how many there are; null when the
  // window's memory could not be had.
  const uint8_t* Window(int64_t off, size_t size, size_t* held);
  // One positioned read through the shared handle; the count read.
  size_t ReadRecordAt(int64_t off, void* dst, size_t size);
  void Deliver(FrameInfo* out, int32_t k, bool placeholder);
  void DeliverAudio(FrameInfo* out);
  // Delivers the buffered video record as frame k; the next frame is k + 1.
  void DeliverAt(FrameInfo* out, int32_t k);
  // An empty record for the missing frame k, with the header of the buffered
  // record, which the next call serves again.
  void DeliverPlaceholder(FrameInfo* out, int32_t k);

  CFileSystem& fileSystem_;
  const uint32_t maxEntries_;

  // Every read of records goes through the shared handle: positioned reads
  // of records whose size the index gives (key-frame, backward and seek
  // reads) into frameBuffer_, and the blocks of the window. The stream is
  // open while opening only (it reads the index of a finalized file).
  std::unique_ptr<CSharedFile> shared_;
  std::unique_ptr<CStream> dataFile_;
  std::unique_ptr<CStream> sidecarFile_;
  // The file's header as read, with the fields a repair recomputes patched in.
  uint8_t headerBytes_[kContainerHeaderSize] = {};
  ContainerHeader header_;
  CIndexTable index_;
  // The key entries of index_: built with a rebuilt index, and for a
  // finalized one by the first key-frame search.
  CKeyFrameTable keyFrames_;

  std::unique_ptr<uint8_t[]> frameBuffer_;
  uint64_t bufferCapacity_ = 0;
  // Forward reading through all records: blocks of the frame data, the
  // records delivered where they lie. It holds the bytes from windowStart_
  // at window_[windowBegin_] up to window_[windowEnd_].
  CAlignedBuffer window_;
  int64_t windowStart_ = 0;
  size_t windowBegin_ = 0;
  size_t windowEnd_ = 0;
  // The buffered record: bufferedLength_ bytes at record_ (in frameBuffer_
  // or in the window), read from bufferedOffset_.
  const uint8_t* record_ = nullptr;
  uint32_t bufferedLength_ = 0;
  int64_t bufferedOffset_ = kNone;
  int64_t nextOffset_ = kNone;

  uint32_t positionMs_ = 0;
  int32_t curIndex_ = 0;
  uint32_t forward_ = 1;
  uint32_t keyFramesOnly_ = 0;
  uint32_t loop_ = 0;
  bool reposition_ = false;
  // The entry and the frame-number field of the last video record delivered
  // going forward (lastEntry_ kNoEntry: unknown). Together with the writer's
  // filler rule they tell, inside a run of fillers, which entry the next
  // record stands at.
  static constexpr int32_t kNoEntry = -1;
  int32_t lastEntry_ = kNoEntry;
  uint32_t lastFrameNo_ = 0;
  // The last run of fillers looked at: entries runFrom_ ... runEnd_ - 1.
  int32_t runFrom_ = kNoEntry;
  int32_t runEnd_ = kNoEntry;
  uint64_t dataEnd_ = 0;
  uint8_t gapHeader_[kFrameHeaderSize] = {};
  // The index is a scan's (an unfinished file, or damage found): a record
  // that fails its check is passed over, not rebuilt for.
  bool rebuilt_ = false;
  // Bytes the scan passed over, in file order.
  std::vector<SkippedRange> skipped_;
  float framePeriodMs_;
};

}  // namespace jq

#endif  // JQ_CONTAINER_CONTAINERREADER_H_
