// Frame delivery from container files: the three reading modes, placeholders
// for missing frame numbers, looping, the frame buffer and read failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/ContainerReader.h"
#include "support/ContainerImage.h"
#include "support/TempDir.h"

namespace jq {
namespace {

using test::Bytes;
using test::ContainerImage;
using test::Delivery;

class ContainerReaderFrameTest : public ::testing::Test {
 protected:
  void Open(const Bytes& bytes, const std::string& name = "f.mp6") {
    path = dir.File(name);
    test::WriteFileBytes(path, bytes);
    const char* paths[] = {path.c_str()};
    uint32_t seconds = 0;
    ASSERT_EQ(reader.OpenList(paths, 1, &seconds), 0);
  }

  // Frame numbers (video) delivered until the end code or `limit`.
  std::vector<uint32_t> Numbers(int32_t* endCode, size_t limit = 1000) {
    std::vector<uint32_t> numbers;
    for (const Delivery& d : test::ReadFrames(reader, endCode, limit)) numbers.push_back(d.frameNo);
    return numbers;
  }

  // Key frames at 0 and 4, P frame 1, fillers 2 and 3.
  static ContainerImage GapImage() {
    ContainerImage image;
    image.AddKey(0);
    image.AddP(1);
    image.AddKey(4);
    return image;
  }

  test::TempDir dir;
  std::string path;
  CContainerReader reader;
};

TEST_F(ContainerReaderFrameTest, ForwardDeliversEveryRecordWithItsFields) {
  ContainerImage image(9, 0, 0x0304);
  image.AddKey(0, 700);
  image.AddAudio(30);
  image.AddP(1, 50);
  image.AddAudio(31);
  image.AddP(2, 60);
  image.AddAudio(32);  // after the last video record: the end of its sound
  Open(image.Finalized());

  const Bytes file = test::ReadFileBytes(path);
  struct Expected {
    uint8_t type;
    uint32_t timeMs;
    uint32_t length;
    uint32_t streamParam;
    size_t fileOffset;
  } expected[] = {{14, 0, 712, 9, 80},      {13, 0, 42, 0x0304, 792}, {11, 40, 62, 9, 834},
                  {13, 0, 43, 0x0304, 896}, {11, 80, 72, 9, 939},     {13, 0, 44, 0x0304, 1011}};
  for (const Expected& e : expected) {
    FrameInfo info;
    std::memset(&info, 0xAB, sizeof info);
    info.request = 4;  // ignored by this reader
    ASSERT_EQ(reader.GetNextFrame(&info), 0);
    EXPECT_EQ(info.type, e.type);
    EXPECT_EQ(info.reserved[0] | info.reserved[1] | info.reserved[2], 0);
    EXPECT_EQ(info.timestampMs, e.timeMs);
    EXPECT_EQ(info.length, e.length);
    EXPECT_EQ(info.streamParam, e.streamParam);
    EXPECT_EQ(info.request, 0);
    EXPECT_EQ(info.status, 0);
    ASSERT_NE(info.data, nullptr);
    EXPECT_EQ(Bytes(info.data, info.data + info.length),
              Bytes(file.begin() + static_cast<long>(e.fileOffset),
                    file.begin() + static_cast<long>(e.fileOffset + e.length)));
  }
  FrameInfo info;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(reader.GetNextFrame(&info), -10);
  FrameInfo zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);  // all zero on failure
  EXPECT_EQ(reader.GetNextFrame(&info), -10);
}

TEST_F(ContainerReaderFrameTest, MissingFrameNumbersGetPlaceholders) {
  Open(GapImage().Finalized());
  struct Expected {
    uint32_t frameNo;
    uint32_t timeMs;
    uint32_t length;
  } expected[] = {{0, 0, 612}, {1, 40, 112}, {2, 80, 12}, {3, 120, 12}, {4, 160, 612}};
  for (const Expected& e : expected) {
    FrameInfo info;
    ASSERT_EQ(reader.GetNextFrame(&info), 0);
    EXPECT_EQ(test::GetLe32(Bytes(info.data, info.data + 12), 8), e.frameNo);
    EXPECT_EQ(info.timestampMs, e.timeMs);
    EXPECT_EQ(info.length, e.length);
    EXPECT_EQ(info.type, e.frameNo == 1 ? 11 : 14);  // a placeholder has the next record's type
    if (e.length == 12) {
      EXPECT_EQ(test::GetLe32(Bytes(info.data, info.data + 12), 4), 0u);
      EXPECT_EQ(info.data[2], 1);  // the start code stays
    }
    uint32_t positionMs = 1;
    reader.GetPosition(&positionMs);
    EXPECT_EQ(positionMs, e.timeMs);
  }
}

TEST_F(ContainerReaderFrameTest, KeyFramesOnlyAndBackwardSkipFillers) {
  Open(GapImage().Finalized());
  int32_t end = 0;
  reader.SetReadKeyFrame(1);
  EXPECT_EQ(Numbers(&end), (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(end, -10);

  reader.SetReadKeyFrame(0);
  reader.SetReadOrder(0);
  reader.SetPosition(100.0f);  // entry 4
  EXPECT_EQ(Numbers(&end), (std::vector<uint32_t>{4, 0}));
  EXPECT_EQ(end, -10);
  EXPECT_EQ(Numbers(&end), std::vector<uint32_t>{});  // stays at the start
  EXPECT_EQ(end, -10);

  reader.SetLoop(1);
  reader.SetPosition(70.0f);  // entry 3, a filler
  EXPECT_EQ(Numbers(&end, 5), (std::vector<uint32_t>{0, 4, 0, 4, 0}));
}

// A writer makes no fillers for a jump of 1000 or more: the key frame after
// it is entry 2, and every mode gives it the time of entry 2.
TEST_F(ContainerReaderFrameTest, KeyFramesOnlyTimeIsTheTimeOfTheEntry) {
  ContainerImage image;
  image.AddKey(0);
  image.AddP(1);
  image.AddKey(2000);
  image.AddP(2001);
  ASSERT_EQ(image.EntryCount(), 4u);
  Open(image.Finalized());
  reader.SetReadKeyFrame(1);
  int32_t end = 0;
  std::vector<Delivery> frames = test::ReadFrames(reader, &end);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].frameNo, 2000u);
  EXPECT_EQ(frames[1].timeMs, 2u * 40);
  uint32_t positionMs = 0;
  reader.GetPosition(&positionMs);
  EXPECT_EQ(positionMs, 2u * 40);
  EXPECT_EQ(end, -10);
}

TEST_F(ContainerReaderFrameTest, BackwardFromPastTheEnd) {
  ContainerImage image;
  image.AddFrames(50, 10);
  Open(image.Finalized());
  reader.SetReadOrder(0);
  ASSERT_EQ(reader.SeekToSecond(2), 0);  // entry 50: past the end
  int32_t end = 0;
  EXPECT_EQ(Numbers(&end), std::vector<uint32_t>{});
  EXPECT_EQ(end, -10);

  reader.SetLoop(1);
  EXPECT_EQ(Numbers(&end, 7), (std::vector<uint32_t>{0, 40, 30, 20, 10, 0, 40}));
}

TEST_F(ContainerReaderFrameTest, LoopingForwardStartsAgainAtEntryZero) {
  ContainerImage image;
  image.AddFrames(3);
  image.AddAudio();
  Open(image.Finalized());
  reader.SetLoop(1);
  int32_t end = 0;
  std::vector<Delivery> frames = test::ReadFrames(reader, &end, 6);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[3].type, 13);  // the audio after the last video record
  EXPECT_EQ(frames[4].frameNo, 0u);
  EXPECT_EQ(frames[4].timeMs, 0u);
  EXPECT_EQ(frames[5].frameNo, 1u);
}

TEST_F(ContainerReaderFrameTest, SearchesWithoutAFindEndAfterOnePass) {
  ContainerImage onlyP;
  onlyP.AddP(0);
  onlyP.AddP(1);
  onlyP.AddP(2);
  ContainerImage empty;

  struct Case {
    const char* name;
    ContainerImage image;
    uint32_t order;
    uint32_t keysOnly;
  } cases[] = {{"key frames, none", onlyP, 1, 1},
               {"backward, none", onlyP, 0, 0},
               {"empty index forward", empty, 1, 0},
               {"empty index backward", empty, 0, 0}};
  for (const Case& c : cases) {
    for (uint32_t loop : {0u, 1u}) {
      Open(c.image.Finalized());
      reader.SetReadOrder(c.order);
      reader.SetReadKeyFrame(c.keysOnly);
      reader.SetLoop(loop);
      FrameInfo info;
      EXPECT_EQ(reader.GetNextFrame(&info), -10) << c.name << " loop " << loop;
      EXPECT_EQ(reader.GetNextFrame(&info), -10) << c.name << " loop " << loop;
    }
  }
}

// Forward through all records, each record is delivered where it lies in
// the block read, right after the one before it. Reads through the index
// (seeks, key frames, backward) reuse one frame buffer until a record
// outgrows it.
TEST_F(ContainerReaderFrameTest, ForwardRecordsLieInTheBlockReadAndIndexReadsReuseOneBuffer) {
  ContainerImage image;
  image.AddKey(0, 5000);
  image.AddP(1, 100);
  image.AddP(2, 5087);  // 5099 bytes: fits 5012 + 100
  image.AddP(3, 5089);  // 5101 bytes: does not
  Open(image.Finalized());
  const uint8_t* data[4];
  uint32_t length[4];
  for (int k = 0; k < 4; ++k) {
    FrameInfo info;
    ASSERT_EQ(reader.GetNextFrame(&info), 0);
    EXPECT_EQ(test::GetLe32(Bytes(info.data, info.data + 12), 4) + 12, info.length);
    EXPECT_EQ(test::GetLe32(Bytes(info.data, info.data + 12), 8), static_cast<uint32_t>(k));
    data[k] = info.data;
    length[k] = info.length;
  }
  // Frame 0 came through its entry (the first read after an open).
  for (int k = 2; k < 4; ++k) EXPECT_EQ(data[k], data[k - 1] + length[k - 1]) << k;

  for (int k = 0; k < 4; ++k) {
    reader.SetPosition(25.0f * static_cast<float>(k) + 1.0f);  // entry k
    FrameInfo info;
    ASSERT_EQ(reader.GetNextFrame(&info), 0);
    EXPECT_EQ(test::GetLe32(Bytes(info.data, info.data + 12), 8), static_cast<uint32_t>(k));
    data[k] = info.data;
  }
  EXPECT_EQ(data[1], data[0]);
  EXPECT_EQ(data[2], data[0]);
}

// Forward reading through records that cross the blocks it reads, one whose
// cut tail is longer than what is kept of a block, and ones larger than a
// block: every record comes whole and unchanged, audio included, in the
// finalized file and in the unfinished one, and the 100 bytes after each
// delivered record are the reader's own memory.
TEST_F(ContainerReaderFrameTest, RecordsAcrossReadBlocksComeWholeAndUnchanged) {
  const uint32_t sizes[] = {100, 1500, 70000, 0, 300000, 5000, 65536, 900000, 12, 200000};
  ContainerImage image;
  std::vector<Bytes> expected;
  for (uint32_t frameNo = 0; frameNo < 60; ++frameNo) {
    const uint32_t payload = sizes[frameNo % 10] + frameNo;
    if (frameNo % 7 == 0) {
      image.AddKey(frameNo, payload);
      expected.push_back(test::KeyFrame(frameNo, payload));
    } else {
      image.AddP(frameNo, payload);
      expected.push_back(test::PFrame(frameNo, payload));
    }
    if (frameNo % 3 == 0) {
      image.AddAudio(frameNo);
      expected.push_back(test::AudioFrame(frameNo, frameNo));
    }
  }
  image.AddKey(60);  // the audio before it is delivered too
  expected.push_back(test::KeyFrame(60));
  for (const char* name : {"whole.mp6", "open.mp6"}) {
    Open(name[0] == 'w' ? image.Finalized() : image.Unfinished(), name);
    size_t k = 0;
    FrameInfo info;
    for (; k < expected.size() && reader.GetNextFrame(&info) == 0; ++k) {
      EXPECT_EQ(Bytes(info.data, info.data + info.length), expected[k]) << name << " " << k;
      // Read, so that the sanitizers' builds see whose memory it is.
      volatile uint8_t slack = 0;
      for (size_t i = 0; i < 100; ++i) slack = info.data[info.length + i];
      static_cast<void>(slack);
    }
    EXPECT_EQ(k, expected.size()) << name;
    EXPECT_EQ(reader.GetNextFrame(&info), -10) << name;
  }
}

// A finalized file whose index, or whose record header, names more bytes
// than the frame data holds, or whose entries point outside the frame data:
// the index does not hold up, and the reader goes by the records instead.
// Every record that holds up is delivered; the one whose header claims a
// payload beyond the data never is.
TEST_F(ContainerReaderFrameTest, AnIndexThatNamesBytesOutsideTheDataIsRebuiltFromTheRecords) {
  ContainerImage image;
  image.AddFrames(4, 2);
  Bytes byIndex = image.Finalized();
  const size_t indexAt = image.DataEnd();
  // Entry 2 (a key entry) claims 132 bytes more than there are.
  test::PutLe32(byIndex, indexAt + 8 * 2 + 4, image.entries()[2].word + 20 + 112);
  Bytes byHeader = image.Finalized();
  // The last record's header claims a payload beyond the data.
  test::PutLe32(byHeader, image.entries()[3].offset + 4, 1000);
  Bytes outside = image.Finalized();
  test::PutLe32(outside, indexAt + 8 * 1, 40);               // inside the header
  test::PutLe32(outside, indexAt + 8 * 2, image.DataEnd());  // the index itself
  test::PutLe32(outside, indexAt + 8 * 3, 0xFFFFFF00);       // far beyond

  for (const Bytes* file : {&byIndex, &outside}) {
    for (bool keys : {true, false}) {
      Open(*file, keys ? "k.mp6" : "s.mp6");
      reader.SetReadKeyFrame(keys ? 1 : 0);
      int32_t end = 0;
      EXPECT_EQ(Numbers(&end),
                keys ? (std::vector<uint32_t>{0, 2}) : (std::vector<uint32_t>{0, 1, 2, 3}));
      EXPECT_EQ(end, -10);
      reader.SetReadKeyFrame(0);
      reader.SetPosition(51.0f);  // straight to entry 2 through the index
      FrameInfo info;
      ASSERT_EQ(reader.GetNextFrame(&info), 0);
      EXPECT_EQ(test::GetLe32(Bytes(info.data, info.data + 12), 8), 2u);
      EXPECT_EQ(info.length, image.entries()[2].word & 0x1FFFFFu);
    }
  }

  Open(byHeader, "h.mp6");
  int32_t end = 0;
  EXPECT_EQ(Numbers(&end), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(end, -10);
  reader.SetReadOrder(0);
  reader.SetPosition(100.0f);
  EXPECT_EQ(Numbers(&end), (std::vector<uint32_t>{2, 0}));
}

TEST_F(ContainerReaderFrameTest, ClosedReaderAnswersMinusTwo) {
  FrameInfo info;
  uint32_t a = 7, b = 8;
  EXPECT_EQ(reader.GetNextFrame(&info), -2);
  EXPECT_EQ(reader.GetFileInfo(&a, &b), -2);
  EXPECT_EQ(reader.GetFilePal(&a), -2);
  EXPECT_EQ(a, 7u);

  ContainerImage image;
  image.AddFrames(2);
  Open(image.Finalized());
  reader.SetLoop(1);
  reader.SetReadOrder(0);
  EXPECT_EQ(reader.Close(), 0);
  EXPECT_EQ(reader.GetNextFrame(&info), -2);
  EXPECT_EQ(reader.GetFileInfo(&a, &b), -2);
  // Settings are back to forward, all records, no looping.
  Open(image.Finalized());
  int32_t end = 0;
  EXPECT_EQ(Numbers(&end), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(end, -10);
}

}  // namespace
}  // namespace jq
