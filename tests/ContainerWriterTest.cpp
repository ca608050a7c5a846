#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "ContainerWriterTestSupport.h"
#include "container/ContainerWriter.h"
#include "format/FrameHeader.h"
#include "support/FaultFileSystem.h"
#include "support/Records.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::AudioFrame;
using test::Bytes;
using test::KeyFrame;
using test::PFrame;
using test::ReadWritten;

// The sidecar's name is the data file's with .mp6 replaced by .idx0. Tests that record several
// times reuse these paths, so an Open has to start the file afresh.
class ContainerWriterTest : public ::testing::Test {
 protected:
  std::string DataPath() const { return dir_.File("rec.mp6"); }
  std::string SidecarPath() const { return dir_.File("rec.idx0"); }

  // Opens and writes the header with `first`.
  void Start(CContainerWriter& writer, const Bytes& first, uint32_t videoParam = 2,
             uint32_t audioParam = 0) {
    ASSERT_EQ(writer.Open(DataPath().c_str()), 1);
    ASSERT_EQ(writer.WriteHeader(first.data(), static_cast<uint32_t>(first.size()), videoParam,
                                 audioParam),
              1);
    // WriteHeader looks at the key frame but does not store it, so the same record has to be
    // appended as well.
    Append(writer, first);
  }
  // Returns the file's running total, header included, and not the size of this record: 80 + 612 =
  // 692 after a key frame with 600 bytes of payload.
  uint32_t Append(CContainerWriter& writer, const Bytes& record) {
    uint32_t bytes = 0;
    EXPECT_EQ(writer.Append(record.data(), static_cast<uint32_t>(record.size()), &bytes),
              static_cast<int32_t>(record.size()));
    return bytes;
  }

  test::TempDir dir_;
};

TEST_F(ContainerWriterTest, OneKeyFrameMakesACompleteFile) {
  const Bytes key = KeyFrame(7, 600);
  {
    CContainerWriter writer;
    ASSERT_EQ(writer.Open(DataPath().c_str()), 1);
    EXPECT_TRUE(test::FileExists(SidecarPath()));
    ASSERT_EQ(writer.WriteHeader(key.data(), 612, /*videoParam=*/7, /*audioParam=*/0xABCD1234), 1);
    uint32_t bytes = 0;
    ASSERT_EQ(writer.Append(key.data(), 612, &bytes), 612);
    EXPECT_EQ(bytes, 80u + 612u);
  }  // destruction finalizes
  EXPECT_FALSE(test::FileExists(SidecarPath()));

  test::WrittenFile file = ReadWritten(DataPath());
  ASSERT_EQ(file.bytes.size(), 80u + 612u + 8u);
  const uint8_t lead[] = {'J', 'Q', 'D', 'V', 0x07, 0x07, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(file.bytes.begin(), file.bytes.begin() + 16), Bytes(lead, lead + 16));
  EXPECT_EQ(file.header.marker, 0xA0B0C0D0u);
  EXPECT_EQ(file.header.version, 0x2001u);
  EXPECT_EQ(file.header.headerSize, 80u);
  EXPECT_EQ(file.header.videoStandard, 1u);  // type code 7 runs at about 30 fps
  EXPECT_EQ(file.header.videoCount, 1u);
  EXPECT_EQ(file.header.keyCount, 1u);
  EXPECT_EQ(file.header.maxRecordSize, 612u);
  EXPECT_EQ(file.header.entryCount, 1u);
  EXPECT_EQ(file.header.durationMs, 33u);
  EXPECT_EQ(file.header.indexSize, 8u);
  EXPECT_EQ(file.header.indexOffset, 80u + 612u);
  EXPECT_EQ(file.header.fileEnd, file.bytes.size());
  EXPECT_EQ(Bytes(file.bytes.begin() + 72, file.bytes.begin() + 80), Bytes(8, 0));
  ASSERT_EQ(file.index.size(), 1u);
  EXPECT_EQ(file.index[0].offset, 80u);
  EXPECT_EQ(file.index[0].sizeAndFlags, 0x80000000u | 612u);
  EXPECT_EQ(file.RecordAt(file.index[0]), test::Rebased(key, 7));
}

TEST_F(ContainerWriterTest, RebasesFrameNumbersAndFillsGapsAudioAddsNoEntry) {
  const Bytes key = KeyFrame(100, 600);
  const Bytes p101 = PFrame(101, 100);
  const Bytes audio = AudioFrame(101, 40);
  const Bytes p102 = PFrame(102, 120);
  const Bytes p105 = PFrame(105, 90);
  {
    CContainerWriter writer;
    Start(writer, key);
    Append(writer, p101);
    Append(writer, audio);
    Append(writer, p102);
    EXPECT_EQ(Append(writer, p105), 80u + 612 + 112 + 52 + 132 + 102);
  }
  test::WrittenFile file = ReadWritten(DataPath());
  EXPECT_EQ(file.header.entryCount, 6u);
  EXPECT_EQ(file.header.videoCount, 4u);
  EXPECT_EQ(file.header.keyCount, 1u);
  EXPECT_EQ(file.header.maxRecordSize, 612u);
  EXPECT_EQ(file.header.durationMs, 240u);

  const uint32_t at101 = 80 + 612;
  const uint32_t at102 = at101 + 112 + 52;  // the audio record lies in between
  const uint32_t at105 = at102 + 132;
  const std::vector<IndexEntry> expected = {
      {80, 0x80000000u | 612}, {at101, 112}, {at102, 132}, {at102, 132 | 0x200000},
      {at102, 132 | 0x400000}, {at105, 102}};
  ASSERT_EQ(file.index.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(file.index[i].offset, expected[i].offset) << "entry " << i;
    EXPECT_EQ(file.index[i].sizeAndFlags, expected[i].sizeAndFlags) << "entry " << i;
  }
  EXPECT_EQ(file.RecordAt(file.index[1]), test::Rebased(p101, 100));
  EXPECT_EQ(file.RecordAt(file.index[5]), test::Rebased(p105, 100));
  EXPECT_EQ(test::GetLe32(file.RecordAt(file.index[5]), 8), 5u);
  // The audio record is stored as it came, frame number included.
  EXPECT_EQ(Bytes(file.bytes.begin() + at101 + 112, file.bytes.begin() + at102), audio);
}

TEST_F(ContainerWriterTest, FillersOnlyForGapsOfOneTo999) {
  struct Case {
    std::vector<uint32_t> frameNos;  // the first one is the key frame
    uint32_t entries;
    uint32_t fillersAfter;  // entry the fillers repeat
  } cases[] = {
      {{10, 12}, 3, 0},           // right after the first frame: one filler
      {{10, 11, 13}, 4, 1},       // one filler
      {{10, 11, 1011}, 1002, 1},  // exactly 1000 above: 999 fillers
      {{10, 11, 1012}, 3, 1},     // 1001 above: none
      {{10, 11, 5}, 3, 1},        // backwards: none
      {{10, 11, 11}, 3, 1},       // repeated: none
  };
  for (const Case& c : cases) {
    {
      CContainerWriter writer;
      Start(writer, KeyFrame(c.frameNos[0]));
      for (size_t i = 1; i < c.frameNos.size(); ++i) Append(writer, PFrame(c.frameNos[i]));
    }
    test::WrittenFile file = ReadWritten(DataPath());
    EXPECT_EQ(file.header.entryCount, c.entries) << "last frame " << c.frameNos.back();
    EXPECT_EQ(file.header.videoCount, c.frameNos.size());
    ASSERT_EQ(file.index.size(), c.entries);
    for (size_t i = 0; i < file.index.size(); ++i) {
      // Every entry points at a real record; a filler at the one before it.
      Bytes record = file.RecordAt(file.index[i]);
      ASSERT_FALSE(record.empty());
      EXPECT_EQ(record[0], 0);
      EXPECT_EQ(record[2], 1);
      if (file.index[i].IsFiller()) {
        EXPECT_EQ(file.index[i].offset, file.index[c.fillersAfter].offset);
        EXPECT_EQ(file.index[i].RepeatCount(), i - c.fillersAfter);
      }
    }
  }
}

TEST_F(ContainerWriterTest, SidecarGrowsInWholeGroupsBehindFlushedData) {
  CContainerWriter writer;
  Start(writer, KeyFrame(0));
  uint32_t frameNo = 1;
  auto appendUpTo = [&](uint32_t entries) {
    for (; writer.entryCount() < entries; ++frameNo)
      Append(writer, PFrame(frameNo, 50 + frameNo % 30));
  };
  appendUpTo(20);
  EXPECT_TRUE(test::ReadFileBytes(SidecarPath()).empty());
  appendUpTo(21);  // entry 20 stored: entries 0 to 19 go out
  EXPECT_EQ(test::ReadSidecar(SidecarPath()).size(), 20u);
  appendUpTo(40);
  EXPECT_EQ(test::ReadSidecar(SidecarPath()).size(), 20u);
  appendUpTo(45);
  EXPECT_EQ(test::ReadFileBytes(SidecarPath()).size(), 320u);

  // Every entry in the sidecar already points at whole records on disk.
  const Bytes onDisk = test::ReadFileBytes(DataPath());
  std::vector<IndexEntry> sidecar = test::ReadSidecar(SidecarPath());
  for (size_t i = 0; i < sidecar.size(); ++i) {
    ASSERT_LE(sidecar[i].offset + sidecar[i].RecordSize(), onDisk.size()) << "entry " << i;
    EXPECT_EQ(test::GetLe32(onDisk, sidecar[i].offset + 8), i) << "entry " << i;
  }
  EXPECT_EQ(writer.Finalize(), 1);
  EXPECT_FALSE(test::FileExists(SidecarPath()));
  test::WrittenFile file = ReadWritten(DataPath());
  ASSERT_EQ(file.index.size(), 45u);
  for (size_t i = 0; i < sidecar.size(); ++i) {
    EXPECT_EQ(file.index[i].sizeAndFlags, sidecar[i].sizeAndFlags);
  }
}

TEST_F(ContainerWriterTest, AFillerThatCompletesAGroupSendsItToTheSidecar) {
  CContainerWriter writer;
  Start(writer, KeyFrame(0));
  for (uint32_t n = 1; n <= 18; ++n) Append(writer, PFrame(n));
  EXPECT_TRUE(test::ReadFileBytes(SidecarPath()).empty());
  // Frame 25 after 18: fillers at entries 19 to 24, so the filler stored at
  // entry 20 completes the first group, which ends with the filler at 19.
  const uint32_t at18 = static_cast<uint32_t>(writer.bytesWritten()) - 112;
  Append(writer, PFrame(25));
  // Frames 0 to 18 make 19 entries, then come 6 fillers and frame 25 itself.
  EXPECT_EQ(writer.entryCount(), 26u);
  std::vector<IndexEntry> sidecar = test::ReadSidecar(SidecarPath());
  ASSERT_EQ(sidecar.size(), 20u);
  EXPECT_EQ(sidecar[18].sizeAndFlags, 112u);
  // The total before the gap, less the 112 bytes of frame 18, is where that frame's record begins;
  // the filler points back to it.
  EXPECT_EQ(sidecar[19].offset, at18);
  EXPECT_EQ(sidecar[19].sizeAndFlags, 112u | 0x200000u);
}

// Type code 2 runs at 40 ms an entry. Codes 7 and 14 take a little over 33 ms, and 30 of their
// entries are stored as 999 ms, not as a full second.
TEST_F(ContainerWriterTest, DurationCountsEntriesAtTheFramePeriod) {
  struct Case {
    uint32_t typeCode;
    uint32_t entries;
    uint32_t durationMs;
  } cases[] = {{7, 30, 999}, {2, 30, 1200}, {2, 25, 1000}, {14, 25, 833}};
  for (const Case& c : cases) {
    {
      CContainerWriter writer;
      Start(writer, KeyFrame(0), c.typeCode);
      for (uint32_t n = 1; n < c.entries; ++n) Append(writer, PFrame(n));
    }
    test::WrittenFile file = ReadWritten(DataPath());
    EXPECT_EQ(file.header.videoStandard, c.typeCode == 2 ? 0u : 1u);
    EXPECT_EQ(file.header.durationMs, c.durationMs) << c.typeCode << " x" << c.entries;
  }
}

TEST_F(ContainerWriterTest, IndexGrowsPastItsFirstHundredThousandEntries) {
  {
    CContainerWriter writer;
    Start(writer, KeyFrame(0));
    EXPECT_EQ(writer.indexCapacity(), 100000u);
    // Together with the key frame this makes 100001 entries, one more than the first capacity, and
    // the index grows by 10000.
    for (uint32_t n = 1; n <= 100000; ++n) Append(writer, PFrame(n, 0));
    EXPECT_EQ(writer.indexCapacity(), 110000u);
  }
  test::WrittenFile file = ReadWritten(DataPath());
  ASSERT_EQ(file.index.size(), 100001u);
  // Entry 100000 lies behind the header, the key frame and 99999 records of 12 bytes without
  // payload.
  EXPECT_EQ(file.index[100000].offset, 80u + 612u + 99999u * 12u);
  EXPECT_EQ(file.header.fileEnd, file.bytes.size());
}

// The index's first capacity changes nothing in the file: a writer that
// starts with room for 3 entries, and grows at once, gaps and audio between,
// writes the same bytes as one with the usual room.
TEST_F(ContainerWriterTest, FirstIndexCapacityLeavesTheFileAsItIs) {
  // Numbers in steps of 3 put two fillers before each later frame. With room for 3 entries the
  // first gap already needs a fourth, so growth starts in the middle of a gap.
  auto write = [&](uint32_t capacity) {
    {
      CContainerWriter writer(DefaultFileSystem(), capacity);
      Start(writer, KeyFrame(0));
      // One entry is stored at this point, so the capacity is still the one passed in.
      EXPECT_EQ(writer.indexCapacity(), capacity);
      for (uint32_t n = 1; n < 60; ++n) {
        Append(writer, n % 25 == 0 ? KeyFrame(n * 3) : PFrame(n * 3, 0));
        if (n % 7 == 0) Append(writer, AudioFrame(n));
      }
    }
    return test::ReadFileBytes(DataPath());
  };
  const Bytes usual = write(CContainerWriter::kInitialIndexCapacity);
  EXPECT_EQ(write(3), usual);
}

// Fillers that end exactly at the end of the array leave the frame after
// them no room unless the index grows for all of them at once.
TEST_F(ContainerWriterTest, IndexGrowsForAGapThatEndsAtItsEnd) {
  constexpr uint32_t kBeforeGap = 99990;  // frames 0 .. 99989: 99990 entries
  constexpr uint32_t kGap = 10;           // fillers 99990 .. 99999
  {
    CContainerWriter writer;
    Start(writer, KeyFrame(0));
    for (uint32_t n = 1; n < kBeforeGap; ++n) Append(writer, PFrame(n, 0));
    // Frame 100000 follows 99989 and needs 11 entries, 10 fillers and its own, where 10 are free.
    Append(writer, PFrame(kBeforeGap + kGap, 0));
    Append(writer, PFrame(kBeforeGap + kGap + 1, 0));
  }
  test::WrittenFile file = ReadWritten(DataPath());
  ASSERT_EQ(file.index.size(), kBeforeGap + kGap + 2u);
  // Frame 99989 has the key frame and 99988 records of 12 bytes before it.
  const uint32_t lastBefore = 80u + 612u + (kBeforeGap - 2u) * 12u;
  for (uint32_t k = kBeforeGap; k < kBeforeGap + kGap; ++k) {
    EXPECT_EQ(file.index[k].offset, lastBefore) << k;
  }
  // The record after the gap follows the last one directly, since fillers take no room among the
  // records.
  EXPECT_EQ(file.index[kBeforeGap + kGap].offset, lastBefore + 12u);
  EXPECT_EQ(file.index[kBeforeGap + kGap].sizeAndFlags, 12u);
  EXPECT_EQ(file.index[kBeforeGap + kGap + 1].offset, lastBefore + 24u);
  EXPECT_EQ(file.header.fileEnd, file.bytes.size());
}

TEST_F(ContainerWriterTest, NameWithoutMp6IsWrittenWithoutSidecar) {
  const std::string path = dir_.File("plain.dat");
  {
    CContainerWriter writer;
    ASSERT_EQ(writer.Open(path.c_str()), 1);
    Bytes key = KeyFrame(0);
    ASSERT_EQ(writer.WriteHeader(key.data(), 612, 2, 0), 1);
    uint32_t bytes = 0;
    // 45 entries go past 21 and 41, the counts at which a sidecar would receive its groups;
    // recording has to go on the same without one.
    for (uint32_t n = 0; n < 45; ++n) {
      Bytes record = n == 0 ? key : PFrame(n);
      ASSERT_EQ(writer.Append(record.data(), static_cast<uint32_t>(record.size()), &bytes),
                static_cast<int32_t>(record.size()));
    }
  }
  test::WrittenFile file = ReadWritten(path);
  EXPECT_EQ(file.header.entryCount, 45u);
  EXPECT_EQ(file.header.fileEnd, file.bytes.size());
}

TEST_F(ContainerWriterTest, RefusesWhatCannotBeWritten) {
  CContainerWriter writer;
  const Bytes key = KeyFrame(0);
  const Bytes p = PFrame(1);
  uint32_t bytes = 0;
  EXPECT_EQ(writer.Append(key.data(), 612, &bytes), 0);  // nothing open
  EXPECT_EQ(writer.Finalize(), 0);
  EXPECT_EQ(writer.Open(dir_.File("missing/rec.mp6").c_str()), 0);
  EXPECT_FALSE(writer.IsOpen());

  ASSERT_EQ(writer.Open(DataPath().c_str()), 1);
  EXPECT_EQ(writer.Append(key.data(), 612, &bytes), 0);   // no header yet
  EXPECT_EQ(writer.WriteHeader(p.data(), 112, 2, 0), 0);  // not a key frame
  ASSERT_EQ(writer.WriteHeader(key.data(), 612, 2, 0), 1);
  EXPECT_EQ(writer.Append(key.data(), 0, &bytes), 0);
  EXPECT_EQ(writer.Append(nullptr, 612, &bytes), 0);
  // A video record an index entry cannot describe.
  Bytes huge = PFrame(1, 0x200000 - 12);
  EXPECT_EQ(writer.Append(huge.data(), 0x200000, &bytes), 0);
  EXPECT_EQ(writer.entryCount(), 0u);
  EXPECT_EQ(writer.Append(key.data(), 612, &bytes), 612);
}

// In a lending window the records are written from where they lie: records
// back to back in memory, numbered as the file stores them, go out as one
// piece; a file numbered from another base gets each header rewritten in
// between, also past the queue's room for pieces. The sidecar groups come
// with WriteDueGroups, after their data.
TEST_F(ContainerWriterTest, ALendingWindowWritesTheRecordsWhereTheyLie) {
  struct Case {
    const char* what;
    uint32_t base;
    size_t frames;
  } cases[] = {{"numbered from 0", 0, 60}, {"numbered from 1000", 1000, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> records;
    Bytes lent;  // every record, back to back
    for (uint32_t n = 0; n < c.frames; ++n) {
      records.push_back(n % 25 == 0 ? KeyFrame(c.base + n, 300) : PFrame(c.base + n, 50 + n % 7));
      if (n % 3 == 1) records.push_back(AudioFrame(n, 20));
    }
    for (const Bytes& r : records) lent.insert(lent.end(), r.begin(), r.end());
    test::FaultFileSystem counting;
    counting.FailWrite("rec.mp6", std::numeric_limits<uint64_t>::max());  // counts the writes
    {
      CContainerWriter writer(counting);
      ASSERT_EQ(writer.Open(DataPath().c_str()), 1);
      ASSERT_EQ(writer.WriteHeader(records[0].data(), 312, 2, 0), 1);
      const uint64_t writesBefore = counting.writesSeen();
      writer.BeginLending();
      size_t at = 0;
      for (const Bytes& r : records) {
        uint32_t bytes = 0;
        ASSERT_EQ(writer.Append(lent.data() + at, static_cast<uint32_t>(r.size()), &bytes),
                  static_cast<int32_t>(r.size()));
        at += r.size();
      }
      ASSERT_TRUE(writer.EndLending());
      if (c.base == 0) {
        EXPECT_EQ(counting.writesSeen() - writesBefore, 1u);
      }
      EXPECT_EQ(test::ReadFileBytes(SidecarPath()).size(), 0u);
      ASSERT_TRUE(writer.WriteDueGroups());
      EXPECT_EQ(test::ReadFileBytes(SidecarPath()).size(), (c.frames - 1) / 20 * 20 * 8);
      // The lent bytes may change once the window is over.
      std::fill(lent.begin(), lent.end(), 0);
    }
    test::WrittenFile file = ReadWritten(DataPath());
    Bytes expected(file.bytes.begin(), file.bytes.begin() + 80);
    for (const Bytes& r : records) {
      const Bytes stored = r[3] == kAudioFrameType ? r : test::Rebased(r, c.base);
      expected.insert(expected.end(), stored.begin(), stored.end());
    }
    ASSERT_EQ(file.header.entryCount, c.frames);
    EXPECT_EQ(Bytes(file.bytes.begin(), file.bytes.begin() + expected.size()), expected);
  }
}

TEST_F(ContainerWriterTest, FailedHeaderWriteLeavesAnEmptyFileAndNoSidecar) {
  test::FaultFileSystem faults;
  // The header is the first write to the data file, and 10 of its 80 bytes get through.
  faults.FailWrite("rec.mp6", /*n=*/1, /*keep=*/10);
  {
    CContainerWriter writer(faults);
    ASSERT_EQ(writer.Open(DataPath().c_str()), 1);
    const Bytes key = KeyFrame(0);
    writer.WriteHeader(key.data(), 612, 2, 0);
    uint32_t bytes = 0;
    EXPECT_LE(writer.Append(key.data(), 612, &bytes), 0);
    writer.Finalize();
    EXPECT_TRUE(writer.WriteFailed());
  }
  // The 10 bytes that got through are cut off again, and the sidecar made by Open is removed.
  EXPECT_TRUE(test::ReadFileBytes(DataPath()).empty());
  EXPECT_FALSE(test::FileExists(SidecarPath()));
}

TEST_F(ContainerWriterTest, ShortWriteEndsTheFileAtTheLastWholeRecord) {
  test::FaultFileSystem faults;
  // Writes to the data file: header, then 12 + payload for each video frame;
  // the fifth (the predicted frame's payload) keeps 5 bytes.
  faults.FailWriteOnce("rec.mp6", /*n=*/5, /*keep=*/5);
  {
    CContainerWriter writer(faults);
    ASSERT_EQ(writer.Open(DataPath().c_str()), 1);
    const Bytes key = KeyFrame(0);
    ASSERT_EQ(writer.WriteHeader(key.data(), 612, 2, 0), 1);
    uint32_t bytes = 0;
    ASSERT_EQ(writer.Append(key.data(), 612, &bytes), 612);
    const Bytes p = PFrame(1);
    // Append returns the bytes of this record that were written, 17 of 112, so a caller has to
    // compare the result with the record's size to notice the loss.
    EXPECT_EQ(writer.Append(p.data(), 112, &bytes), 12 + 5);
    // Only whole records count; nothing is written after the hole.
    EXPECT_EQ(bytes, 80u + 612u);
    EXPECT_EQ(writer.entryCount(), 1u);
    const Bytes p2 = PFrame(2);
    // The failure lasts: a later record is refused even though the file would take writes again.
    EXPECT_EQ(writer.Append(p2.data(), 112, &bytes), 0);
    EXPECT_TRUE(writer.WriteFailed());
  }
  // The finalized index goes over the partial bytes and names the key frame
  // only; the file is cut after it.
  test::WrittenFile file = ReadWritten(DataPath());
  EXPECT_EQ(file.header.entryCount, 1u);
  EXPECT_EQ(file.header.videoCount, 1u);
  EXPECT_EQ(file.header.indexOffset, 80u + 612u);
  EXPECT_EQ(file.header.fileEnd, 80u + 612u + 8u);
  // The partial record reached byte 709 and the index ends at 700, so the 9 bytes behind it have
  // to be cut away.
  EXPECT_EQ(file.bytes.size(), 80u + 612u + 8u);
  ASSERT_EQ(file.index.size(), 1u);
  EXPECT_EQ(file.index[0].offset, 80u);
}

TEST_F(ContainerWriterTest, IndexCutShortIsWrittenAgainOverItsPartialBytes) {
  test::FaultFileSystem faults;
  // Writes: header, 12 + payload for each of three frames, then the index,
  // which keeps two whole entries and 3 bytes of the third.
  faults.FailWriteOnce("rec.mp6", /*n=*/8, /*keep=*/19);
  {
    CContainerWriter writer(faults);
    Start(writer, KeyFrame(0));
    Append(writer, PFrame(1));
    Append(writer, PFrame(2));
    writer.Finalize();
    // The failure stays on record even though the second attempt leaves a complete file.
    EXPECT_TRUE(writer.WriteFailed());
  }
  test::WrittenFile file = ReadWritten(DataPath());
  const uint64_t indexOffset = 80 + 612 + 112 + 112;
  // The whole index of 24 bytes starts again at 916, over the 19 bytes already there, and the file
  // ends at 940.
  ASSERT_EQ(file.bytes.size(), indexOffset + 24);
  EXPECT_EQ(file.header.entryCount, 3u);
  EXPECT_EQ(file.header.indexSize, 24u);
  EXPECT_EQ(file.header.indexOffset, indexOffset);
  EXPECT_EQ(file.header.fileEnd, indexOffset + 24);
  EXPECT_EQ(file.index.size(), 3u);
}

TEST_F(ContainerWriterTest, DataFileNeverGrowsPastFourGibibytes) {
  test::FaultFileSystem faults;
  faults.Discard("rec.mp6");
  CContainerWriter writer(faults);
  Start(writer, KeyFrame(0));
  const uint32_t chunk = 64u << 20;
  Bytes audio = AudioFrame(0, chunk - 12);
  uint32_t bytes = 0;
  // The 8 bytes are kept free for the key frame's index entry. Audio adds no entry, so the reserve
  // stays the same through the loop.
  while (writer.bytesWritten() + chunk + 8 <= CContainerWriter::kMaxFileSize) {
    ASSERT_EQ(writer.Append(audio.data(), chunk, &bytes), static_cast<int32_t>(chunk));
  }
  // A record that does not fit is refused without marking the writer as failed; a smaller one is
  // still taken below.
  EXPECT_EQ(writer.Append(audio.data(), chunk, &bytes), 0);
  // What is left, less the 8 bytes of the key frame's index entry, still fits.
  const uint64_t left = CContainerWriter::kMaxFileSize - writer.bytesWritten() - 8;
  ASSERT_GE(left, 112u);
  Bytes last = AudioFrame(0, static_cast<uint32_t>(left - 12));
  EXPECT_EQ(writer.Append(last.data(), static_cast<uint32_t>(left), &bytes),
            static_cast<int32_t>(left));
  const Bytes p = PFrame(1, 0);
  EXPECT_EQ(writer.Append(p.data(), 12, &bytes), 0);  // its entry would cross the limit
  EXPECT_EQ(writer.bytesWritten() + 8, CContainerWriter::kMaxFileSize);
  // The index fills the 8 bytes held back, which brings the file exactly to the limit.
  EXPECT_EQ(writer.Finalize(), 1);
}

}  // namespace
}  // namespace jq
