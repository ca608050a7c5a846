// Positions, seeking and settings of the container reader, seeking from one
// thread while another reads through the reader object, and the reader
// through the public API.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "JQReadWriterSDK.h"
#include "container/ContainerReader.h"
#include "platform/Sync.h"
#include "reader/MediaReader.h"
#include "support/ContainerImage.h"
#include "support/TempDir.h"
#include "support/TestThread.h"

namespace jq {
namespace {

using test::Bytes;
using test::ContainerImage;

// Open is called again on the same reader with no Close in between, so an open has to replace the
// file before it. Flag 0 plays 25 entries a second, flag 1 plays 30.
class ContainerReaderSeekTest : public ::testing::Test {
 protected:
  void Open(uint32_t entries, uint32_t videoStandard = 0) {
    ContainerImage image(2, videoStandard);
    image.AddFrames(entries, 10);
    path = dir.File("seek" + std::to_string(entries) + ".mp6");
    test::WriteFileBytes(path, image.Finalized());
    const char* paths[] = {path.c_str()};
    uint32_t seconds = 0;
    ASSERT_EQ(reader.OpenList(paths, 1, &seconds), 0);
  }

  // The frame number the next read delivers, or the read's failure code.
  int64_t NextFrameNo() {
    // Bytes 8 to 11 of the delivered record hold the frame number. The wider return type keeps
    // large frame numbers apart from negative codes such as -10, the end of the file.
    FrameInfo info;
    int32_t result = reader.GetNextFrame(&info);
    if (result != 0) return result;
    return test::GetLe32(Bytes(info.data, info.data + 12), 8);
  }

  test::TempDir dir;
  std::string path;
  CContainerReader reader;
};

TEST_F(ContainerReaderSeekTest, SetPositionLandsOneEntryLowOnExactPercentages) {
  struct Case {
    uint32_t entries;
    float percent;
    int64_t entry;  // or the read's code
  } cases[] = {{1, 100.0f, 0},      {250, 100.0f, 249}, {1000, 100.0f, 999}, {1000, 50.0f, 499},
               {1000, 0.0f, 0},     {1000, 50.1f, 500}, {1000, -5.0f, 0},    {1000, 150.0f, 0},
               {1000, 100.1f, -10}, {1000, 100.2f, 0},  {250, 1e30f, 0}};
  for (const Case& c : cases) {
    Open(c.entries);
    EXPECT_EQ(reader.SetPosition(c.percent), 0);
    EXPECT_EQ(NextFrameNo(), c.entry) << c.entries << " entries at " << c.percent;
  }
}

TEST_F(ContainerReaderSeekTest, SeekToSecondByFramePeriod) {
  struct Case {
    uint32_t entries;
    uint32_t videoStandard;
    uint32_t seconds;
    int64_t next;  // frame number, or the read's code
  } cases[] = {
      {300, 0, 7, 175}, {300, 0, 10, 250}, {250, 0, 10, -10},  // exactly at the end
      {250, 0, 11, 0},                                         // beyond: entry 0
      {310, 1, 1, 30},  {310, 1, 10, 300}, {300, 1, 10, -10},
  };
  for (const Case& c : cases) {
    Open(c.entries, c.videoStandard);
    EXPECT_EQ(reader.SeekToSecond(c.seconds), 0);
    EXPECT_EQ(NextFrameNo(), c.next)
        << c.entries << " entries, flag " << c.videoStandard << ", " << c.seconds << " s";
  }
}

// A period cut to 33 ms would put entry 30 at 990 instead of 1000.
TEST_F(ContainerReaderSeekTest, NtscFrameTimesRoundToTheNearestMillisecond) {
  Open(31, 1);
  reader.SeekToSecond(1);
  FrameInfo info;
  ASSERT_EQ(reader.GetNextFrame(&info), 0);
  EXPECT_EQ(info.timestampMs, 1000u);  // entry 30
  reader.SetPosition(0.0f);
  ASSERT_EQ(reader.GetNextFrame(&info), 0);
  ASSERT_EQ(reader.GetNextFrame(&info), 0);
  EXPECT_EQ(info.timestampMs, 33u);
}

// A seek moves the next read, while GetPosition keeps the time of the last delivery: 2000 ms stays
// through two seeks until entry 89 is read.
TEST_F(ContainerReaderSeekTest, PositionIsTheLastDeliveredFrameNotTheSeek) {
  Open(100);
  uint32_t ms = 1;
  EXPECT_EQ(reader.GetPosition(&ms), 0);
  EXPECT_EQ(ms, 0u);
  reader.SeekToSecond(2);
  ASSERT_EQ(NextFrameNo(), 50);
  reader.SeekToSecond(1);
  reader.GetPosition(&ms);
  EXPECT_EQ(ms, 2000u);
  reader.SetPosition(90.0f);
  reader.GetPosition(&ms);
  EXPECT_EQ(ms, 2000u);
  ASSERT_EQ(NextFrameNo(), 89);
  reader.GetPosition(&ms);
  EXPECT_EQ(ms, 89u * 40);
}

TEST_F(ContainerReaderSeekTest, SettersTakeTheLowByteExceptLoop) {
  Open(30);                    // key frames 0, 10, 20
  reader.SetReadOrder(0x100);  // backward
  reader.SetPosition(50.0f);   // entry 14
  EXPECT_EQ(NextFrameNo(), 10);
  reader.SetReadOrder(0x101);     // forward, from the entry below the key frame
  reader.SetReadKeyFrame(0x100);  // all records
  EXPECT_EQ(NextFrameNo(), 9);
  reader.SetReadKeyFrame(0x201);  // key frames only
  EXPECT_EQ(NextFrameNo(), 10);
  EXPECT_EQ(NextFrameNo(), 20);
  EXPECT_EQ(NextFrameNo(), -10);

  reader.SetLoop(0x100);  // every bit counts: looping on
  EXPECT_EQ(NextFrameNo(), 0);

  EXPECT_EQ(reader.SeekToOffset(12345), 0);  // accepted, ignored
  EXPECT_EQ(NextFrameNo(), 10);
  EXPECT_EQ(reader.GetFormatWord(), 0);
}

// A host seeking from one thread while another reads, through the reader
// object as through a handle: the object runs the calls one after another.
// The seeking thread makes bursts of seeks and setting changes, each call
// under `gate` and counted; after a burst it waits for two reads, the second
// of which no call can have overlapped.
struct Seeker {
  CMediaReader* reader = nullptr;
  CLock gate;
  uint64_t calls = 0;  // under gate
  std::atomic<uint64_t> reads{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};

  void Run() {
    for (uint32_t i = 0; !stop;) {
      for (uint32_t burst = 1 + i % 5; burst > 0; --burst, ++i) {
        CScopedLock hold(gate);
        ++calls;
        switch (i % 4) {
          case 0:
            reader->SetPosition(static_cast<float>(i % 100));
            break;
          case 1:
            reader->SeekToSecond(i % 3);
            break;
          case 2: {
            uint32_t ms = 1;
            if (reader->GetPosition(&ms) != 0 || ms % 40 != 0 || ms >= 4000) ++failures;
            break;
          }
          default:
            reader->SetReadKeyFrame(i % 7 == 0 ? 1 : 0);
        }
      }
      const uint64_t seen = reads;
      while (!stop && reads < seen + 2) SleepMs(0);
    }
  }
};

// Every frame delivered is a whole record of the file with its own type,
// length and time; its bytes are checked whenever no call of the seeking
// thread came after the read (the data is valid until the next call).
TEST_F(ContainerReaderSeekTest, OneThreadSeeksWhileAnotherReads) {
  constexpr uint32_t kEntries = 100;
  ContainerImage image;  // PAL: 40 ms a frame
  image.AddFrames(kEntries, 10);
  path = dir.File("threads.mp6");
  test::WriteFileBytes(path, image.Finalized());
  std::vector<Bytes> records;
  for (uint32_t k = 0; k < kEntries; ++k) {
    records.push_back(k % 10 == 0 ? test::KeyFrame(k) : test::PFrame(k));
  }

  CMediaReader media;
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  ASSERT_EQ(media.OpenFile(paths, 1, &seconds), 0);
  ASSERT_EQ(media.SetLoop(1), 0);
  Seeker seeker;
  seeker.reader = &media;
  int wrong = 0;
  int checkedBytes = 0;
  {
    test::CTestThread seeking([&] { seeker.Run(); });
    for (int i = 0; i < 20000; ++i) {
      uint64_t before = 0;
      {
        CScopedLock hold(seeker.gate);
        before = seeker.calls;
      }
      FrameInfo info;
      const int32_t result = media.GetNextFrame(&info);
      const uint32_t k = info.timestampMs / 40;
      if (result != 0 || info.timestampMs % 40 != 0 || k >= kEntries || info.data == nullptr ||
          info.type != records[k][3] || info.length != records[k].size()) {
        ++wrong;
      } else {
        CScopedLock hold(seeker.gate);
        if (seeker.calls == before) {
          ++checkedBytes;
          if (Bytes(info.data, info.data + info.length) != records[k]) ++wrong;
        }
      }
      ++seeker.reads;
    }
    seeker.stop = true;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(seeker.failures, 0);
  EXPECT_GT(checkedBytes, 0);
}

class ContainerReaderApiTest : public ::testing::Test {
 protected:
  ContainerReaderApiTest() : handle(JQFile_InitReader()) {}
  ~ContainerReaderApiTest() override { JQFile_ReleaseReader(handle); }

  test::TempDir dir;
  JQReaderHandle handle;
};

// After its 80-byte header a container is a plausible stream of records;
// the container reader is asked first and keeps it.
TEST_F(ContainerReaderApiTest, ContainerReaderWinsAndLoopTakesTheLowByte) {
  ContainerImage image(2, 1);  // type code 2 plays at 25 fps as a stream
  image.AddFrames(5);
  std::string path = dir.File("both.mp6");
  test::WriteFileBytes(path, image.Finalized());
  const char* paths[] = {path.c_str()};
  uint32_t seconds = 0;
  ASSERT_EQ(JQFile_OpenFile(handle, paths, 1, &seconds), 0);
  uint32_t flag = 0;
  EXPECT_EQ(JQFile_GetFilePal(handle, &flag), 0);
  EXPECT_EQ(flag, 1u);

  // The exported function cuts the value to its low byte before the reader sees it. If looping
  // came on here, the loop below would not end.
  EXPECT_EQ(JQFile_SetLoop(handle, 0x100), 0);  // passes 0: no looping
  FrameInfo info;
  std::vector<uint32_t> times;
  while (JQFile_GetNextFrame(handle, &info) == 0) times.push_back(info.timestampMs);
  // Steps of 33 ms instead of 40 show that the container reader plays the file, by the flag in its
  // header.
  EXPECT_EQ(times, (std::vector<uint32_t>{0, 33, 67, 100, 133}));
}

}  // namespace
}  // namespace jq
