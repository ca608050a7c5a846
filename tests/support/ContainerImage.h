// Container files built as bytes in the tests: the 80-byte header, frame
// records with the index entries a writer makes for them (fillers for missing
// frame numbers), and the finalized, unfinished and sidecar forms.
#ifndef JQ_TESTS_SUPPORT_CONTAINERIMAGE_H_
#define JQ_TESTS_SUPPORT_CONTAINERIMAGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FormatReader.h"
#include "support/Records.h"

namespace jq::test {

// One delivery of GetNextFrame, with the frame number field of the data.
struct Delivery {
  uint8_t type;
  uint32_t timeMs;
  uint32_t length;
  uint32_t frameNo;
  uint32_t streamParam;
};

// Calls GetNextFrame until it fails or `limit` frames came; *endCode gets
// the failing result (0 when the limit was reached).
std::vector<Delivery> ReadFrames(CFormatReader& reader, int32_t* endCode, size_t limit = 1000000);

struct Entry {
  uint32_t offset;
  uint32_t word;  // size in bits 0-20, repeat count 21-30, key flag 31
};

class ContainerImage {
 public:
  // `videoStandard` is the header's flag (1: 33.33 ms per frame).
  explicit ContainerImage(uint8_t typeCode = 2, uint32_t videoStandard = 0,
                          uint16_t audioValue = 0);

  // Appends a video record and its entry, after fillers for 1 to 999 frame
  // numbers missing since the last video record (none for a larger jump or a
  // number at or below the previous one), as the writer makes them.
  void AddVideo(uint8_t type, uint32_t frameNo, uint32_t payloadSize);
  void AddKey(uint32_t frameNo, uint32_t payloadSize = 600) { AddVideo(14, frameNo, payloadSize); }
  void AddP(uint32_t frameNo, uint32_t payloadSize = 100) { AddVideo(11, frameNo, payloadSize); }
  void AddAudio(uint32_t payloadSize = 40);
  // From now on no fillers: an index as another writer of the format may
  // make it, with the gaps left unfilled.
  void LeaveGapsUnfilled() { fillGaps_ = false; }
  // Appends bytes that get no entry (a torn record, zeros).
  void AddRaw(const Bytes& bytes);
  // `count` frames: a key frame every `keyEvery`, audio after every frame
  // when `withAudio`.
  void AddFrames(uint32_t count, uint32_t keyEvery = 25, bool withAudio = false);

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  uint32_t EntryCount() const { return static_cast<uint32_t>(entries_.size()); }
  // Size of header plus records.
  uint32_t DataEnd() const { return static_cast<uint32_t>(records_.size()); }

  // The file as a writer leaves it before finalizing: header offsets 32 to
  // 79 zero, then the records.
  Bytes Unfinished() const;
  // The finalized file: header completed, records, the index.
  Bytes Finalized() const;
  // The first `count` entries as a sidecar index file holds them.
  Bytes Sidecar(size_t count) const;
  // The sidecar as a writer leaves it: 20 x floor((n - 1) / 20) entries.
  Bytes WriterSidecar() const;

  static Bytes IndexBytes(const std::vector<Entry>& entries, size_t count);

 private:
  Bytes records_;  // header (unfinished form) and frame records
  std::vector<Entry> entries_;
  uint32_t videoStandard_;
  uint32_t videoCount_ = 0;
  uint32_t keyCount_ = 0;
  uint32_t maxRecord_ = 0;
  bool anyVideo_ = false;
  bool fillGaps_ = true;
  uint32_t lastFrameNo_ = 0;
};

}  // namespace jq::test

#endif  // JQ_TESTS_SUPPORT_CONTAINERIMAGE_H_
