// Writes one container file: the 80-byte header, the frame records and, at
// finalization, the index after the data; while the file grows, the sidecar
// index file receives the index in groups of 20 entries so that a file left
// unfinished by a crash can be repaired.
//
// Every write, flush and seek of the data file is checked. The first one
// that fails is a write failure: nothing more is appended (no frame ever
// lands after a hole), and finalization keeps only the records the file
// really holds: it measures the file, drops the entries of records that did
// not reach it, writes the index right after the last whole record, cuts the
// file there and rewrites the header. When even that fails the file and its
// sidecar are left for the reader's repair. A failed sidecar write only ends
// the sidecar (its groups so far stay valid).
//
// Used by the writer thread only. Append and Finalize hold the writer's lock
// for their whole run; Open and WriteHeader do not.
#ifndef JQ_CONTAINER_CONTAINERWRITER_H_
#define JQ_CONTAINER_CONTAINERWRITER_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "container/IndexTable.h"
#include "container/WriteQueue.h"
#include "format/ContainerHeader.h"
#include "format/IndexEntry.h"
#include "platform/File.h"
#include "platform/Sync.h"

namespace jq {

class CContainerWriter {
 public:
  // Index room after Open (a reader's index starts with as much); it grows
  // first by kIndexGrowthEntries, and later steps double the room gained
  // beyond the first array.
  static constexpr uint32_t kInitialIndexCapacity = ::jq::kInitialIndexCapacity;
  // Entries per sidecar group.
  static constexpr uint32_t kSidecarGroup = 20;
  // Record offsets in the index are 32-bit: the data file, its index
  // included, never grows past this size.
  static constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

  // The most index entries a file gets: those a repair's scan rebuilds
  // (kMaxScannedEntries), so that every file written is also repaired whole.
  static const uint32_t kMaxEntries;

  // `initialIndexCapacity`: the index room after Open (tests and fuzzing
  // start small to reach the growth at once). `maxEntries`: the entry bound
  // (tests make it small).
  explicit CContainerWriter(CFileSystem& fileSystem = DefaultFileSystem(),
                            uint32_t initialIndexCapacity = kInitialIndexCapacity,
                            uint32_t maxEntries = kMaxEntries);
  // Finalizes whatever is open.
  virtual ~CContainerWriter();

  CContainerWriter(const CContainerWriter&) = delete;
  CContainerWriter& operator=(const CContainerWriter&) = delete;

  // Finalizes any open file, then creates (or truncates) `name` and its
  // sidecar. A name without "mp6" has no sidecar name of its own: such a
  // file is written without sidecar. True when the data file was created
  // (false: nothing is open).
  bool Open(const char* name);

  // Writes the header for a file whose first frame is the key frame `frame`:
  // type code from the low byte of `videoParam`, the 16-bit value from the
  // low bits of `audioParam`, the video-standard flag from the type code.
  // The header is handed to the system at once, so that a file whose
  // process dies before its first group of entries still opens. The frame
  // itself is not written. False when no file is open, the frame is not a
  // key frame or the write or its flush failed.
  bool WriteHeader(const uint8_t* frame, uint32_t length, uint32_t videoParam, uint32_t audioParam);

  // Appends one whole frame record of `length` bytes. Video frame numbers
  // are stored relative to the file's first key frame; gaps of 1 to 999
  // missing numbers get filler entries. `*outBytes` receives the low 32 bits
  // of the data file's new size. Returns the bytes written (the caller
  // treats anything but `length` as a failure), 0 when nothing could be
  // written (no file, no header yet, an earlier write failure, a record an
  // index entry cannot describe, the file would grow past kMaxFileSize, or
  // its index, fillers included, past the entry bound),
  // -1 when the index could not grow. Before every 20th entry the frame data
  // is flushed; when that flush fails nothing is written and 0 is returned.
  int32_t Append(const uint8_t* frame, uint32_t length, uint32_t* outBytes);

  // A lending window: between these two calls the frames given to Append
  // stay where they are, unchanged (the frame cache holds them for the
  // writer thread). Append then queues each record where it lies instead
  // of writing it; the queue goes to the data file in one gather write when
  // it is full and at EndLending, after which the frames are no longer
  // used. The sidecar groups completed in the window are written by
  // WriteDueGroups, after the data they name: a window's records cost one
  // write of the data file and one of the sidecar. Append outside a window
  // writes each record at once (its header, then the rest) and a completed
  // group right after it. EndLending and WriteDueGroups return false on a
  // write failure of the data file (as in Append).
  void BeginLending();
  bool EndLending();
  bool WriteDueGroups();

  // Hands the frame data still buffered to the system (the writer thread
  // calls it once the cache has stayed empty for a while). True when
  // nothing was pending or all of it was handed over; false is a write
  // failure.
  bool FlushData();
  bool HasUnflushedData() const { return unflushed_; }

  // Writes the index after the data, completes the header, closes both files
  // and deletes the sidecar (after a write failure: see above). False when
  // no file is open.
  bool Finalize();

  // A write, flush or seek of the data file failed since Open (finalization
  // included). Stays readable after Finalize.
  bool WriteFailed() const { return failed_; }
  bool IsOpen() const { return dataFile_ != nullptr; }
  uint64_t bytesWritten() const { return bytesWritten_; }
  uint32_t entryCount() const { return entryCount_; }
  uint32_t indexCapacity() const { return index_.capacity(); }

 private:
  // Grows the index until `count` more entries fit; false when it cannot.
  bool MakeRoomForEntries(uint64_t count);
  // Notes the end of the record just written; false when that fails and the
  // flush that makes the note unneeded fails too.
  bool NoteRecordEnd();
  // Stores `entry` at index_[entryCount_] (not counted yet); when that
  // position starts a new group, the group before it is due, and outside a
  // lending window it goes to the sidecar at once, after the data. False
  // when the data flush before the group failed.
  bool StoreEntry(const IndexEntry& entry);
  // Sends the due groups to the sidecar. REQUIRES: their data flushed.
  void WriteGroups();
  // Writes `size` bytes to the data file; a short write is a write failure.
  size_t WriteData(const void* bytes, size_t size);
  // Queues one record of a lending window, the header `head` in front of
  // the rest of `frame`, or the record as it lies when `head` is null. False
  // when the queue had to be written first and that failed.
  bool QueueRecord(const uint8_t* frame, uint32_t length, const uint8_t* head);
  // Writes the lending window's queue; false on a write failure (then the
  // queue is dropped: nothing lands after a hole).
  bool WriteQueued();
  bool FlushDataLocked();
  // Completes the header for the first `count` entries, the index at
  // bytesWritten_, and finishes the file with them (FinishContainer),
  // cutting it after the index when `cut`. False at the first step that
  // fails.
  bool Finish(uint32_t count, bool cut);
  // Finalization after a write failure; false leaves the file for repair.
  bool FinishAfterFailure();
  // Deletes the sidecar only when the file was finished.
  void CloseFiles(bool finished);

  CFileSystem& fileSystem_;
  const uint32_t initialIndexCapacity_;
  const uint32_t maxEntries_;
  CLock lock_;
  ContainerHeader header_;
  bool headerWritten_ = false;
  uint32_t prevFrameNo_ = 0;
  uint32_t baseFrameNo_ = 0;
  uint32_t curFrameNo_ = 0;
  // The entries below entryCount_ are the file's; the one at entryCount_
  // may be stored but not counted yet (its record is being written). The
  // table's memory is not filled in advance: pages no entry reached are
  // never touched.
  CIndexTable index_;
  uint64_t bytesWritten_ = 0;
  uint32_t keyCount_ = 0;
  uint32_t audioCount_ = 0;
  uint32_t videoCount_ = 0;
  uint32_t entryCount_ = 0;
  uint32_t durationMs_ = 0;
  uint32_t maxRecordSize_ = 0;
  std::unique_ptr<CStream> dataFile_;
  bool lending_ = false;
  CWriteQueue queue_;
  std::unique_ptr<CStream> sidecarFile_;
  std::string sidecarName_;
  bool failed_ = false;
  bool unflushed_ = false;
  bool sidecarBroken_ = false;
  // Entries sent to the sidecar, and entries whose groups are complete:
  // both multiples of the group size.
  uint32_t groupsSent_ = 0;
  uint32_t groupsDueTo_ = 0;
  // bytesWritten_ at the last successful flush: everything before it is in
  // the file. A record boundary.
  uint64_t flushedBytes_ = 0;
  // Ends of the records written since that flush.
  std::vector<uint32_t> pendingEnds_;
};

}  // namespace jq

#endif  // JQ_CONTAINER_CONTAINERWRITER_H_
