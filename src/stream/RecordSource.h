// The stream file being read, through one positioned handle: its size as
// measured (measured again, at most once a call, when it may have grown),
// a read-ahead window, and "the whole record at offset X".
//
// The window holds bytes [start, start + held) of the file. Forward reading
// fills it in blocks of kReadAheadSize read to a page boundary (window +
// kLead); the tail of a record that straddles a block's end is moved in
// front of that boundary first, so that it is not read twice. A seek reads
// its blocks into the window too, so that the key record it finds is there
// for the forward read that follows. What the window holds may be stale
// (a file that is still being written, zeros since filled in): a record that
// does not hold up in it is looked at again in bytes read afresh.
#ifndef JQ_STREAM_RECORDSOURCE_H_
#define JQ_STREAM_RECORDSOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/FrameHeader.h"
#include "platform/AlignedBuffer.h"
#include "platform/File.h"

namespace jq {

class CRecordSource {
 public:
  static constexpr size_t kReadAheadSize = 256 * 1024;
  static constexpr size_t kLead = 64 * 1024;

  // What RecordAt found at an offset.
  enum class RecordStatus {
    kWhole,        // the record lies whole in the window and chains
    kShort,        // fewer than 12 bytes there (the end of the data so far)
    kNoStartCode,  // no start code there
    kTooLarge,     // a length beyond kMaxUnindexedRecordSize
    kPastEnd,      // it runs past the end of the file, measured again
    kNoChain,      // whole, but no record begins after it (the bytes are there)
    kCut,          // fewer bytes than it holds could be read
    kNoMemory,     // the window could not grow to hold it
  };
  struct Record {
    int64_t at = 0;
    FrameHeader header;
    const uint8_t* bytes = nullptr;  // header first; valid until the window changes
  };

  CRecordSource() = default;
  CRecordSource(const CRecordSource&) = delete;
  CRecordSource& operator=(const CRecordSource&) = delete;

  // Opens `path` and measures it; false (and closed) when either fails.
  bool Open(CFileSystem& fileSystem, const std::string& path);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  // The size as last measured.
  int64_t Size() const { return size_; }
  // A new call of the reader: the size may be measured again once.
  void NewCall() { remeasured_ = false; }
  // Measures the file again, once per call; true when it grew.
  bool Remeasure();

  // Reads up to `size` bytes at `at` straight into `dst` (not through the
  // window); the count read.
  size_t ReadAt(int64_t at, void* dst, size_t size);

  // Makes the window hold `size` bytes from `at` (fewer where the file
  // ends), reading only what it does not hold yet. The bytes from `at`, and
  // in *got how many there are; null when the window could not grow.
  const uint8_t* Fill(int64_t at, size_t size, size_t* got);
  // Forgets what the window holds; its memory stays.
  void DropWindow();

  // The record at `at`: its start code present, no longer than
  // kMaxUnindexedRecordSize, ending inside the file as measured (again), and
  // followed by the start of a record, by bytes not written yet, or by the
  // end of the file. Its bytes are in the window for kWhole and kNoChain.
  RecordStatus RecordAt(int64_t at, Record* record);

 private:
  // RecordAt in what the window holds, or reads into it. *filled tells
  // that the bytes looked at were read now; `fresh` that all of them were.
  RecordStatus Look(int64_t at, Record* record, bool fresh, bool* filled);
  // Bytes of the window from `at`; 0 when `at` lies outside it.
  size_t HeldFrom(int64_t at) const;

  std::unique_ptr<CSharedFile> file_;
  int64_t size_ = 0;
  bool remeasured_ = false;
  CAlignedBuffer window_;
  int64_t start_ = 0;  // file offset of window_[begin_]
  size_t begin_ = 0;
  size_t end_ = 0;  // window_[begin_, end_) holds the file from start_
};

}  // namespace jq

#endif  // JQ_STREAM_RECORDSOURCE_H_
